// Whether a given local user may read a file, judged as the kernel judges a read by that user:
// search rights on every directory above the file and read rights on the file itself, each
// taken from the owner, group or other bits that apply to the user. The daemon itself may be
// able to read far more (its configuration, its password and key files), so a client's user is
// never allowed what that user could not read alone. Untrusted input: the path (already
// resolved, without links); nothing is opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

// The user's id with its primary and supplementary groups.
struct UserIdentity {
    uid_t uid;
    std::vector<gid_t> groups;
};

// The identity of a user id from the user database; a user without an entry has no groups.
UserIdentity identityOf(uid_t uid);

// Whether the owner, group or other bits of mode that apply to user contain the wanted bit
// (4 = read, 1 = search); the super-user may read and search everything.
bool modeGrants(const struct stat& file, const UserIdentity& user, unsigned wanted);

// Whether user may read the regular file file found at resolvedPath (an absolute path without
// links): every directory above it searchable and the file readable by the user.
bool userMayRead(const UserIdentity& user, const char* resolvedPath, const struct stat& file);
