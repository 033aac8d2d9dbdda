// A printf-formatted text (see FormattedText.h). No untrusted input. Failure: none.
#include "foundation/FormattedText.h"

#include <cstdarg>
#include <cstdio>

std::string formattedText(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
