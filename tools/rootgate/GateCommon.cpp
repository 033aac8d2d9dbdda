// Shared helpers of the root gate. Untrusted input: argument texts (parsed strictly) and any
// text that is reported (control characters neutralised). Never fails itself.
#include "tools/rootgate/GateCommon.h"

#include <cstdarg>
#include <cstring>

#include "tools/rootgate/Privileges.h"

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

bool parseDecimal(const char* text, unsigned long long max, unsigned long long& value) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 19) return false;
    unsigned long long result = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    if (result > max) return false;
    value = result;
    return true;
}

bool hasControlCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 32 || *p == 127) return true;
    }
    return false;
}

int finishCommand(int status) {
    if (!Privileges::dropPermanently()) {
        report("cannot give up the privilege");
        return gatePrivilege;
    }
    return status;
}
