// The text helper of JobChannel. No untrusted input: the format is always the caller's own
// literal (checked by the compiler); arguments are cut, never interpreted.
#include "protocol/JobChannel.h"

#include <cstdarg>
#include <cstdio>

std::string channelText(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
