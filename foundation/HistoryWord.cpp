// The words of the history file.
// Untrusted input: texts from clients and tools, and words read back from the file.
// Failure: none.
#include "foundation/HistoryWord.h"

#include "foundation/HexDigit.h"

namespace historyWord {

std::string of(const std::string& text) {
    if (text.empty()) return "_";
    static const char digits[] = "0123456789ABCDEF";
    std::string word;
    word.reserve(text.size());
    for (char c : text) {
        // Compared as unsigned, so that bytes from 128 up, as in UTF-8 text, are not taken for
        // control characters where char is signed; they pass through unchanged.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == ' ') {
            word += '_';
        } else if (c == '\\') {
            // Doubled so that a text which itself holds \x41 comes back as those four characters
            // and not as A.
            word += "\\\\";
        } else if (byte < 32 || byte == 127) {
            word += "\\x";
            word += digits[byte >> 4];
            word += digits[byte & 15];
        } else {
            word += c;
        }
    }
    return word;
}

std::string textOf(const std::string& word, bool underscores) {
    // Tested before the loop, which would turn this word into a single blank.
    if (underscores && word == "_") return std::string();  // how an empty text is written
    std::string text;
    text.reserve(word.size());
    for (size_t i = 0; i < word.size(); i++) {
        char c = word[i];
        if (c == '_' && underscores) {
            text += ' ';
        } else if (c == '\\' && i + 1 < word.size() && word[i + 1] == '\\') {
            text += '\\';
            i++;
        } else if (c == '\\' && i + 3 < word.size() && word[i + 1] == 'x' &&
                   hexValue(word[i + 2]) >= 0 && hexValue(word[i + 3]) >= 0 &&
                   hexValue(word[i + 2]) * 16 + hexValue(word[i + 3]) != 0) {
            // For \x1F this is 1 * 16 + 15 = 31. The condition refuses \x00, which stays as four
            // characters, so no decoded escape puts a NUL into the text.
            text += static_cast<char>(hexValue(word[i + 2]) * 16 + hexValue(word[i + 3]));
            i += 3;
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace historyWord
