// The small tokenizer. Untrusted input: any text; tokens only ever point into a private copy.
#include "foundation/Tokenizer.h"

#include <cstring>

namespace {
char* duplicate(const char* text) {
    // The n + 1 bytes include the terminating NUL. The caller frees the copy with delete[].
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}
}  // namespace

// Keeps the caller's pointer as well as a copy, so source has to outlive the tokenizer.
Tokenizer::Tokenizer(const char* source)
    : text(source ? source : ""), copy(duplicate(text)), delimiters(duplicate(" \t\n")), position(0) {}

Tokenizer::~Tokenizer() {
    delete[] copy;
    delete[] delimiters;
}

const char* Tokenizer::nextToken(const char* newDelimiters) {
    if (newDelimiters && *newDelimiters) {
        delete[] delimiters;
        delimiters = duplicate(newDelimiters);
    }
    while (text[position] && std::strchr(delimiters, text[position])) position++;
    if (!text[position]) throw new NoSuchElementException();
    int start = position;
    while (text[position] && !std::strchr(delimiters, text[position])) position++;
    // Only the copy is cut; scanning reads text, so the next call still finds the delimiter at
    // position and skips it.
    copy[position] = '\0';
    return copy + start;
}
