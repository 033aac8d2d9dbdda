// Percent form of arguments (see NameEncoding.h). Reads local file names and user texts; a byte
// that is not part of valid UTF-8 is sent by its own value, so nothing is refused.
#include "client/NameEncoding.h"

#include <cstdio>

namespace tukp {

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The character code at text[at] and its length in bytes; a stray byte stands for itself.
unsigned codeAt(const std::string& text, size_t at, size_t& length) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    length = 1;
    if (lead >= 0xC2 && lead <= 0xDF && at + 1 < text.size() &&
        isContinuation(static_cast<unsigned char>(text[at + 1]))) {
        length = 2;
        return ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
    }
    if ((lead & 0xF0) == 0xE0 && at + 2 < text.size() &&
        isContinuation(static_cast<unsigned char>(text[at + 1])) &&
        isContinuation(static_cast<unsigned char>(text[at + 2]))) {
        unsigned code = ((lead & 0x0Fu) << 12) |
                        ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
        if (code >= 0x800) {
            length = 3;
            return code;
        }
    }
    return lead;
}

}  // namespace

std::string encodeArgument(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t at = 0; at < text.size();) {
        size_t length = 1;
        unsigned code = codeAt(text, at, length);
        char escape[16];  // room for any unsigned value, though codes stop at 0xFFFF
        if (code >= 33 && code <= 126 && code != '%') {
            out += static_cast<char>(code);
        } else if (code <= 255) {
            std::snprintf(escape, sizeof escape, "%%%02X", code);
            out += escape;
        } else {
            std::snprintf(escape, sizeof escape, "%%u%04X", code);
            out += escape;
        }
        at += length;
    }
    return out;
}

}  // namespace tukp
