// The refusal of a root gate request. Untrusted input: the texts reported (control characters
// neutralised by the output line). Gives up the privilege before it reports; never fails itself.
#include <cstdarg>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"

int refuse(const char* format, ...) {
    Privileges::dropPermanently();
    va_list args;
    va_start(args, format);
    reportList(format, args);
    va_end(args);
    return gateRefused;
}
