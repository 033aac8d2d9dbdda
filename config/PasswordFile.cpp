// The web editor's password file. Untrusted input: the password typed into the configuration
// form (compared by hashing, in constant time) and the file's first line. The password itself is
// never stored, logged or returned: only its salted hash is. Failures to write throw.
#include "config/PasswordFile.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"

namespace {

const char saltAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The text up to its first character below 32 (the end of the first line).
std::string firstLine(const char* text) {
    std::string line;
    for (const char* p = text; *p && static_cast<unsigned char>(*p) >= 32; p++) line += *p;
    return line;
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// crypt_r with its state on the heap (it is large); "" when hashing fails.
std::string cryptText(const char* password, const char* setting) {
    std::unique_ptr<crypt_data> data(new crypt_data());
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(password, setting, data.get());
    if (!result || result[0] == '*') return std::string();
    std::string hashed = result;
    std::memset(data.get(), 0, sizeof(crypt_data));
    return hashed;
}

std::string randomSalt() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw new Exception("Cannot get random bytes for the password salt: %s",
                                std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    std::string salt = "$6$";
    for (unsigned char byte : bytes) salt += saltAlphabet[byte % 64];
    return salt + "$";
}

}  // namespace

bool PasswordFile::read(const char* path, String& stored) {
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char line[1024] = "";
    if (!std::fgets(line, sizeof line, file)) line[0] = '\0';
    std::fclose(file);
    stored.assign(firstLine(line).c_str());
    return true;
}

String PasswordFile::hash(const char* password) {
    std::string hashed = cryptText(firstLine(password).c_str(), randomSalt().c_str());
    if (hashed.empty()) throw new Exception("Cannot hash the password");
    return String(hashed.c_str());
}

bool PasswordFile::isHash(const String& stored) {
    return stored.startsWith("$6$");
}

bool PasswordFile::matches(const String& stored, const char* typed) {
    if (!typed || stored.length() == 0) return false;
    std::string candidate = firstLine(typed);
    std::string expected = stored.cStr();
    if (!isHash(stored)) return equalInConstantTime(expected, candidate);
    std::string hashed = cryptText(candidate.c_str(), expected.c_str());
    return !hashed.empty() && equalInConstantTime(expected, hashed);
}

void PasswordFile::write(const char* path, const char* password, uid_t uid, gid_t gid) {
    String hashed = hash(password);
    std::string contents = hashed.cStr();
    contents += "\n";
    if (AtomicFile::replaceWith(path, contents.data(), contents.size(), 0600, uid, gid) != 0)
        throw new Exception(temp.append("Cannot write password to ").append(path));
}
