// Checks of the argument texts a set-user-id helper is given: they come from the caller and are
// trusted in nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// True when text contains a byte below 32 or 127.
bool hasControlCharacter(const char* text);

// True when text is 1 to maxDigits (never more than 19) decimal digits (no sign, no blanks)
// whose value is at most max; the value is stored then.
bool parseDecimal(const char* text, unsigned long long max, unsigned long long& value,
                  size_t maxDigits = 19);

// True when text is a user id in decimal (at most 4294967294: the all-ones id names nobody);
// it is stored in uid then.
bool parseUserId(const char* text, uid_t& uid);

// True when text is a process id in decimal, 1 to 4194304 (the most Linux allows); it is
// stored in pid then.
bool parseProcessId(const char* text, pid_t& pid);

// True when text is a plain argument: 1 to 4095 bytes (it fits a PATH_MAX buffer), no control
// character.
bool isPlainText(const char* text);

// True when text is an absolute path as the helpers take one: a plain argument (above) that
// starts with "/".
bool isAbsolutePath(const char* text);

// Reads one line of at most maxLength bytes from in into buffer (which holds maxLength + 2)
// without its "\n"; the last line may lack the "\n". False when nothing could be read or the
// line is longer.
bool readBoundedLine(FILE* in, char* buffer, size_t maxLength);

// readBoundedLine for a line of text: false also when the line holds a control character.
bool readTextLine(FILE* in, char* buffer, size_t maxLength);
