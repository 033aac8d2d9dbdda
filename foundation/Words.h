// Splitting a text into words: the settings that hold extra tool arguments, the client's answers
// while it waits, the lines of the history file. Runs of separators count as one and no quoting
// is known, so every word reaches its user exactly as written.
// Untrusted input: the texts (configuration values, client lines, file lines). Failure: none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The words of text between runs of the separator characters (blank and tab by default).
std::vector<std::string> splitWords(std::string_view text, std::string_view separators = " \t");
