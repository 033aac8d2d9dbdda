// Argument checks of the set-user-id helpers. Untrusted input: the texts (only looked at) and
// lines read from standard input (bounded by the caller's buffer). Never fails itself.
#include "tools/setuid/ArgumentText.h"

#include <climits>
#include <cstring>

namespace {

const unsigned long long highestPid = 4194304;  // PID_MAX_LIMIT of Linux

}  // namespace

bool hasControlCharacter(const char* text) {
    // Read as unsigned, since a signed char would make the bytes of UTF-8 text (128 and up)
    // negative, so below 32.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 32 || *p == 127) return true;
    }
    return false;
}

bool parseDecimal(const char* text, unsigned long long max, unsigned long long& value,
                  size_t maxDigits) {
    size_t length = std::strlen(text);
    // Nineteen digits give at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so result cannot wrap before it is compared with max.
    if (length == 0 || length > maxDigits || length > 19) return false;
    unsigned long long result = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    if (result > max) return false;
    value = result;
    return true;
}

bool parseUserId(const char* text, uid_t& uid) {
    unsigned long long value;
    // The bound leaves out 4294967295, the uid_t form of -1, which chown and setresuid take as
    // "leave unchanged".
    if (!parseDecimal(text, 0xfffffffeULL, value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

bool parseProcessId(const char* text, pid_t& pid) {
    unsigned long long value;
    // Zero is refused because sched_setscheduler takes it as the calling process itself.
    if (!parseDecimal(text, highestPid, value) || value < 1) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

bool isPlainText(const char* text) {
    size_t length = std::strlen(text);
    return length > 0 && length < PATH_MAX && !hasControlCharacter(text);
}

bool isAbsolutePath(const char* text) {
    return text[0] == '/' && isPlainText(text);
}

bool readBoundedLine(FILE* in, char* buffer, size_t maxLength) {
    // Stores at most maxLength + 1 bytes: for 256, a full line with its "\n", or 257 bytes without
    // one, which shows the line is too long.
    if (!std::fgets(buffer, static_cast<int>(maxLength + 2), in)) return false;
    size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[--length] = '\0';
    } else if (length > maxLength) {
        return false;
    }
    return length <= maxLength;
}

bool readTextLine(FILE* in, char* buffer, size_t maxLength) {
    // The "\n" is already stripped, so it does not count as a control character; a "\r" left
    // before it does.
    return readBoundedLine(in, buffer, maxLength) && !hasControlCharacter(buffer);
}
