// The hashes under which account passwords are stored, and their check.
#pragma once

#include "foundation/String.h"

// The stored form of a new or changed password: crypt(3) with a fresh random salt of the
// strongest method the system's libcrypt offers (yescrypt where it has it, else SHA-512), the
// whole "$id$salt$hash" text. Every character of the password counts. Thread-safe. Throws an
// Exception when the system cannot compute it, so a failure never becomes a weak or constant
// hash.
String hashAccountPassword(const char* password);

// The old stored form: crypt(3) with the fixed salt "zG" without the two salt characters (the
// traditional scheme, which takes only the first 8 characters). Entries of this form still
// log in; they are replaced by the strong form when the password is next set.
String legacyAccountHash(const char* password);

// True when password is the one stored (either form). Compares in constant time.
bool accountPasswordMatches(const char* password, const char* stored);
