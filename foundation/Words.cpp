// Splitting a text into words. Untrusted input: the text. Failure: none.
#include "foundation/Words.h"

std::vector<std::string> splitWords(std::string_view text, std::string_view separators) {
    std::vector<std::string> words;
    size_t start = text.find_first_not_of(separators);
    while (start != std::string_view::npos) {
        size_t end = text.find_first_of(separators, start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
    }
    return words;
}
