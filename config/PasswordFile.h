// The password of the web configuration editor, kept in its own file as a salted SHA-512 crypt
// hash ("$6$" + salt + "$" + hash). A file that an older installation wrote with the password in
// the clear is still accepted; it is replaced by the hash the next time the password is set.
#pragma once

#include <sys/types.h>

#include "foundation/String.h"

class PasswordFile {
public:
    // The first line of the file (up to its first character below 32); false when the file
    // cannot be read.
    static bool read(const char* path, String& stored);
    // Replaces the file with the hash of `password` (up to its first character below 32),
    // mode 0600, owner uid/gid where the process may set it. Throws "Cannot write password to "
    // + path.
    static void write(const char* path, const char* password, uid_t uid, gid_t gid);
    // Whether `typed` is the password of the stored form (hash or legacy plain text). An empty
    // stored form matches nothing.
    static bool matches(const String& stored, const char* typed);
    // A new "$6$" hash of the password with a random salt; throws when no random bytes or no
    // hash can be had.
    static String hash(const char* password);
    // Whether a stored form is a hash (as opposed to a legacy plain password).
    static bool isHash(const String& stored);
};
