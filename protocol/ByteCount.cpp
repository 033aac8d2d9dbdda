// The byte count of upload command lines. Untrusted input: the count word, read only up to
// its terminating NUL; at most 19 digits are looked at before the word is refused.
#include "protocol/ByteCount.h"

#include <strings.h>

#include <climits>

int announcedCountPosition(const char* commandWord) {
    if (strcasecmp(commandWord, "putFile") == 0) return 2;
    if (strcasecmp(commandWord, "putFileContinue") == 0) return 1;
    if (strcasecmp(commandWord, "putTrack") == 0) return 2;
    return 0;
}

bool parseByteCount(const char* text, int* count) {
    // 19 digits always fit 64 unsigned bits, so the sum below cannot overflow.
    constexpr int maxDigits = 19;
    unsigned long long value = 0;
    int digits = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9' || ++digits > maxDigits) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0 || value > static_cast<unsigned long long>(INT_MAX)) return false;
    *count = static_cast<int>(value);
    return true;
}
