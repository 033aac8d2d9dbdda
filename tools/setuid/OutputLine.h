// The output lines of the set-user-id helpers. The server copies them into its log or reads
// them as answers, so no text a caller, a disc or a module hands in may forge a line of its own.
#pragma once

#include <cstdarg>
#include <string>

// The exit status of a helper whose arguments were refused as a whole, with its usage line.
constexpr int usageStatus = 2;

// The text with every control character (a byte below 32, or 127) replaced by "?".
std::string shown(const std::string& text);

// The text with every occurrence of word put in capitals, so that text handed in by others can be
// shown without a word the server acts on. The text is returned unchanged for an empty word.
std::string withWordRaised(std::string text, const std::string& word);

// Writes one line (printf form, a "\n" is added, at most 1023 bytes of it) to standard output
// and flushes it. Every control character of the formatted text becomes "?".
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// report with the arguments as a va_list.
void reportList(const char* format, va_list args);

// Gives up the privilege (Privileges::dropPermanently, unchecked here: the helper ends right
// after, and its own final check reports a failure), writes line as report does and returns
// usageStatus.
int refuseUsage(const char* line);
