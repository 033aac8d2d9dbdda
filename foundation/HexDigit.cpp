// Reading one hexadecimal digit. Untrusted input: any byte. Failure: none.
#include "foundation/HexDigit.h"

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
