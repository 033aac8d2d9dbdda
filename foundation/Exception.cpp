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

Exception::Exception(const String& message) : text(message) {}

Exception* Exception::withHelp(const String& message, const String& helpText) {
    Exception* failure = new Exception(message);
    failure->help.assign(helpText);
    return failure;
}

Exception::Exception(FailureKind failureKind, const String& message)
    : text(message), kind(failureKind) {}

void Exception::formatText(const char* format, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    text.assign(message);
}
