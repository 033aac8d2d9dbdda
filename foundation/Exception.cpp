// Exceptions thrown by pointer. Untrusted input: the message may hold client text; it is only
// ever copied, never used as a format.
#include "foundation/Exception.h"

#include <cstdio>

Exception::Exception(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatText(format, args);
    va_end(args);
}

Exception::Exception(String& message) : text(message) {
    String::release(&message);
}

Exception::Exception(String& message, String& helpText) : text(message), help(helpText) {
    String::release(&message);
    if (&helpText != &message) String::release(&helpText);
}

Exception::Exception(FailureKind failureKind, String& message) : text(message), kind(failureKind) {
    String::release(&message);
}

void Exception::formatText(const char* format, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    text.assign(message);
}
