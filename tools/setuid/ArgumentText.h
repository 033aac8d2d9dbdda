// Checks of the argument texts a set-user-id helper is given: they come from the caller and are
// trusted in nothing.
#pragma once

#include <cstddef>
#include <cstdio>

// True when text contains a byte below 32 or 127.
bool hasControlCharacter(const char* text);

// True when text is 1 to 19 decimal digits (no sign, no blanks) whose value is at most max;
// the value is stored then.
bool parseDecimal(const char* text, unsigned long long max, unsigned long long& value);

// True when text is an absolute path as the helpers take one: it starts with "/", is shorter
// than PATH_MAX (4096 bytes) and holds no control character.
bool isAbsolutePath(const char* text);

// Reads one line of at most maxLength bytes from in into buffer (which holds maxLength + 2)
// without its "\n"; the last line may lack the "\n". False when nothing could be read or the
// line is longer.
bool readBoundedLine(FILE* in, char* buffer, size_t maxLength);
