// The hash under which account passwords are stored and compared.
#pragma once

#include "foundation/String.h"

// crypt(3) of the password with the fixed salt "zG", without the two salt characters (11
// characters for the traditional scheme). Thread-safe. Throws an Exception when the system
// cannot compute the hash, so a failure can never turn into an empty or constant hash.
String hashAccountPassword(const char* password);
