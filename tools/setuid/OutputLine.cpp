// The output lines of the set-user-id helpers. Untrusted input: any text that is reported
// (control characters neutralised). Never fails itself.
#include "tools/setuid/OutputLine.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "tools/setuid/Identity.h"

namespace {

// The cast to unsigned char matters where plain char is signed: a byte such as 0xC3 would
// otherwise be negative and count as below 32, so multi-byte UTF-8 letters would turn into
// question marks.
bool isControl(char c) {
    return static_cast<unsigned char>(c) < 32 || c == 127;
}

}  // namespace

std::string shown(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (isControl(c)) c = '?';
    }
    return out;
}

std::string withWordRaised(std::string text, const std::string& word) {
    if (word.empty()) return text;
    std::string raised(word);
    for (char& c : raised) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The search resumes behind the inserted capitals, so the loop ends even when raising changes
    // nothing, as with a word made of digits.
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + raised.size())) {
        text.replace(at, word.size(), raised);
    }
    return text;
}

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    reportList(format, args);
    va_end(args);
}

void reportList(const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    // The check runs on the formatted line, so it covers the arguments as well as the format, and
    // it precedes the newline, which it would otherwise replace.
    for (char* p = line; *p; p++) {
        if (isControl(*p)) *p = '?';
    }
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int refuseUsage(const char* line) {
    Privileges::dropPermanently();
    report("%s", line);
    return usageStatus;
}
