// A printf-formatted text as a std::string, the one way job lines and record lines are built
// from a format. Untrusted input: the arguments (cut, never interpreted); the format is always the
// caller's own literal, which the compiler checks. Failure: none (a longer text is cut).
#pragma once

#include <string>

// The formatted text, cut at 4095 bytes as the connection cuts a line.
std::string formattedText(const char* format, ...) __attribute__((format(printf, 1, 2)));
