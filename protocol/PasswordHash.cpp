// Account password hashing. Untrusted input: the password a client types (any bytes, any
// length). Fails by throwing an Exception; never returns a hash that did not come from crypt.
#include "protocol/PasswordHash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "foundation/Exception.h"

namespace {
// The accounts file format fixes the salt: every stored hash was made with it.
const char accountSalt[] = "zG";
}  // namespace

String hashAccountPassword(const char* password) {
    // crypt() keeps its result in static storage; crypt_r with a private area is safe to call
    // from several connection threads at once. The area is large, so it lives on the heap.
    std::unique_ptr<crypt_data> area(new crypt_data());
    const char* hashed = crypt_r(password ? password : "", accountSalt, area.get());
    // A failing crypt returns null or a text starting with "*" (never a valid hash).
    if (hashed == nullptr || hashed[0] == '*' || std::strlen(hashed) <= 2) {
        throw new Exception("cannot compute the password hash");
    }
    return String(hashed + 2);
}
