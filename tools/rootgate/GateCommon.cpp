// Shared helpers of the root gate. Untrusted input: any text that is reported (control
// characters neutralised). Never fails itself.
#include "tools/rootgate/GateCommon.h"

#include <cstdarg>

#include "tools/setuid/Identity.h"

void report(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    for (char* p = line; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == 127) *p = '?';
    }
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int finishCommand(int status) {
    if (!Privileges::dropPermanently()) {
        report("cannot give up the privilege");
        return gatePrivilege;
    }
    return status;
}
