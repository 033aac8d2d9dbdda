// Exceptions thrown by pointer. Untrusted input: the message may hold client text; it is only
// ever copied, never used as a format.
#include "foundation/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    text.assign(message);
}

Exception::Exception(String& message) : text(message) { String::release(&message); }

Exception::Exception(String& message, String& helpText) : text(message), help(helpText) {
    String::release(&message);
    if (&helpText != &message) String::release(&helpText);
}
