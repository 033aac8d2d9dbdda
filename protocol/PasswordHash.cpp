// Account password hashing. Untrusted input: the password a client types (any bytes, any
// length) and the stored hash (from the accounts file, used as crypt's setting). Fails by
// throwing an Exception; never returns a hash that did not come from crypt.
#include "protocol/PasswordHash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "foundation/Exception.h"

namespace {
// The fixed salt of the old stored form.
const char legacySalt[] = "zG";
// Used when libcrypt names no preferred method.
const char fallbackPrefix[] = "$6$";

// crypt() keeps its result in static storage; crypt_rn with a private area is safe to call
// from several connection threads at once. The area is large, so it lives on the heap.
class CryptArea {
public:
    CryptArea() : area(new crypt_data()) {}
    ~CryptArea() { explicit_bzero(area.get(), sizeof *area); }
    // crypt of password with setting; null when crypt fails (it then returns "*..." or null).
    const char* hash(const char* password, const char* setting) {
        const char* hashed =
            crypt_rn(password ? password : "", setting, area.get(), static_cast<int>(sizeof *area));
        if (hashed == nullptr || hashed[0] == '*') return nullptr;
        return hashed;
    }

private:
    std::unique_ptr<crypt_data> area;
};

bool sameText(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char difference = la == lb ? 0 : 1;
    for (size_t i = 0; i < la && i < lb; i++) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

String hashAccountPassword(const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix asks for the library's preferred method, with random bytes of its own.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr &&
        crypt_gensalt_rn(fallbackPrefix, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        throw new Exception("cannot compute the password hash");
    CryptArea area;
    const char* hashed = area.hash(password, setting);
    if (hashed == nullptr || hashed[0] != '$')
        throw new Exception("cannot compute the password hash");
    return String(hashed);
}

String legacyAccountHash(const char* password) {
    CryptArea area;
    const char* hashed = area.hash(password, legacySalt);
    if (hashed == nullptr || std::strlen(hashed) <= 2)
        throw new Exception("cannot compute the password hash");
    return String(hashed + 2);
}

bool accountPasswordMatches(const char* password, const char* stored) {
    if (stored == nullptr || *stored == '\0') return false;
    if (stored[0] != '$') {
        try {
            return sameText(legacyAccountHash(password).cStr(), stored);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            return false;
        }
    }
    CryptArea area;
    const char* hashed = area.hash(password, stored);
    return hashed != nullptr && sameText(hashed, stored);
}
