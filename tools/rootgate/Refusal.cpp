// The refusal of a root gate request. Untrusted input: the texts reported (control characters
// neutralised by the output line). Never fails itself.
#include <cstdarg>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/OutputLine.h"

int refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    reportList(format, args);
    va_end(args);
    return gateRefused;
}
