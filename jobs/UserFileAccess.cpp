// Read rights of a local user by owner, group and mode bits. Untrusted input: a resolved path.
#include "jobs/UserFileAccess.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

UserIdentity identityOf(uid_t uid) {
    UserIdentity user{uid, {}};
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry, *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return user;
    }
    int count = 64;
    user.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0) {
        // The list was too short; count now holds the size needed.
        user.groups.resize(static_cast<size_t>(count));
        // If the list still does not fit, its contents are dropped and only the primary group is
        // used below.
        if (getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0) count = 0;
    }
    // On success count is the number of groups found, so the unused part of the 64 entries is cut
    // off.
    user.groups.resize(static_cast<size_t>(count));
    if (user.groups.empty()) user.groups.push_back(entry.pw_gid);
    return user;
}

bool modeGrants(const struct stat& file, const UserIdentity& user, unsigned wanted) {
    if (user.uid == 0) return true;
    unsigned mode = file.st_mode;
    // The first class that fits decides alone: with mode 0040 the owner is refused even as a
    // member of the file's group.
    if (file.st_uid == user.uid) return ((mode >> 6) & wanted) == wanted;
    bool member =
        std::find(user.groups.begin(), user.groups.end(), file.st_gid) != user.groups.end();
    if (member) return ((mode >> 3) & wanted) == wanted;
    return (mode & wanted) == wanted;
}

bool userMayRead(const UserIdentity& user, const char* resolvedPath, const struct stat& file) {
    if (!S_ISREG(file.st_mode) || !modeGrants(file, user, 4)) return false;
    std::string dir = resolvedPath;
    // Walks up to the root: for "/a/b.txt" it checks "/a", then "/". The root keeps its slash, so
    // without the break at position 0 the loop would find it forever.
    for (size_t slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
        dir.resize(slash > 0 ? slash : 1);
        struct stat parent;
        if (stat(dir.c_str(), &parent) != 0 || !modeGrants(parent, user, 1)) return false;
        if (slash == 0) break;
    }
    return true;
}
