// Splits a C string into tokens at a set of delimiter characters. The text itself is not
// changed: tokens are terminated in a private copy.
#pragma once

#include "foundation/NoSuchElementException.h"

class Tokenizer {
public:
    explicit Tokenizer(const char* text);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Returns the next token (pointing into the private copy). A non-empty delimiters text
    // replaces the stored set. Throws new NoSuchElementException when no token is left.
    const char* nextToken(const char* delimiters = "");

private:
    const char* text;
    char* copy;
    char* delimiters;
    int position;
};
