// Argument decoding and name encoding of the command protocol. Untrusted input: every byte of a
// client's argument (decodeArgument) and of names found in the spool or export tree (encodeName).
// Neither function can fail; decoding writes at most as many bytes as it reads, so it works in the
// caller's buffer without any risk of overrun.
#include "protocol/ArgumentCodec.h"

#include <cstring>
#include <string>

#include "foundation/HexDigit.h"

namespace {

// Reads count hexadecimal digits at text; -1 when any of them is not a digit (the text's NUL
// terminator is not a digit, so this never reads past the end).
int readHex(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; i++) {
        int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Writes the decoded character code c at out and returns the position after it.
char* putCode(char* out, int c, bool utf8Names) {
    if (c <= 0) {
        *out++ = '_';
    } else if (c < 128) {
        *out++ = static_cast<char>(c);
    } else if (utf8Names) {
        if (c < 2048) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
        } else {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 256) {
        *out++ = static_cast<char>(c);
    } else {
        *out++ = '_';
    }
    return out;
}

void decodeBackslash(char* text) {
    const char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        in++;
        if (*in == '\0') break;  // a trailing backslash ends the text
        *out++ = *in == '_' ? ' ' : *in;
        in++;
    }
    *out = '\0';
}

void decodePercent(char* text, bool utf8Names) {
    const char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        if (in[1] == '\0') break;  // "%" at the end
        if (in[1] == 'u') {
            if (in[2] == '\0') break;  // "%u" at the end
            int code = readHex(in + 2, 4);
            out = putCode(out, code, utf8Names);
            in += code < 0 ? 3 : 6;
        } else {
            int code = readHex(in + 1, 2);
            out = putCode(out, code, utf8Names);
            in += code < 0 ? 2 : 3;
        }
    }
    *out = '\0';
}

bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Reads one character at text; stores its code and returns the number of bytes it takes.
int readCharacter(const unsigned char* text, int* code) {
    unsigned char lead = text[0];
    if (lead >= 0xC2 && lead <= 0xDF && isContinuation(text[1])) {
        *code = ((lead & 0x1F) << 6) | (text[1] & 0x3F);
        return 2;
    }
    if ((lead & 0xF0) == 0xE0 && isContinuation(text[1]) && isContinuation(text[2])) {
        int value = ((lead & 0x0F) << 12) | ((text[1] & 0x3F) << 6) | (text[2] & 0x3F);
        if (value >= 0x800) {
            *code = value;
            return 3;
        }
    }
    *code = lead;
    return 1;
}

}  // namespace

void decodeArgument(char* text, int protocolVersion, bool utf8Names) {
    if (protocolVersion >= 4) {
        decodePercent(text, utf8Names);
    } else {
        decodeBackslash(text);
    }
}

String encodeName(const char* text) {
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text ? text : "");
    // At most six output bytes per input byte ("%uXXXX" for three bytes); one String at the end.
    std::string encoded;
    encoded.reserve(std::strlen(reinterpret_cast<const char*>(in)) * 3);
    while (*in) {
        int code;
        in += readCharacter(in, &code);
        if (code >= 33 && code <= 126 && code != '%') {
            encoded.push_back(static_cast<char>(code));
            continue;
        }
        char escaped[8];
        int n = 0;
        escaped[n++] = '%';
        if (code > 255) {
            escaped[n++] = 'u';
            escaped[n++] = digits[(code >> 12) & 0xF];
            escaped[n++] = digits[(code >> 8) & 0xF];
        }
        escaped[n++] = digits[(code >> 4) & 0xF];
        escaped[n++] = digits[code & 0xF];
        encoded.append(escaped, n);
    }
    return String(encoded.c_str());
}
