// Identity handling of the verify program. Untrusted input: none (only the kernel's ids). Any
// failure to switch ids is reported to the caller, which stops; the one privileged step ends
// the program when the privilege cannot be put down again.
#include "tools/verify/Privileges.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace verify {

namespace {

uid_t realUid = 0;
gid_t realGid = 0;
uid_t privilegedUid = 0;
gid_t privilegedGid = 0;
bool dropped = false;

}  // namespace

bool initPrivileges() {
    realUid = getuid();
    realGid = getgid();
    privilegedUid = geteuid();
    privilegedGid = getegid();
    if (!isPrivileged()) return true;
    // The group is not needed for anything: it goes at once. The uid stays saved.
    if (setresgid(realGid, realGid, realGid) != 0) return false;
    return setresuid(static_cast<uid_t>(-1), realUid, privilegedUid) == 0 && geteuid() == realUid;
}

bool isPrivileged() {
    return privilegedUid != realUid || privilegedGid != realGid;
}

int openPrivileged(const char* path, int flags) {
    bool borrow = isPrivileged() && !dropped && privilegedUid != realUid;
    if (borrow && seteuid(privilegedUid) != 0) return -1;
    int fd = open(path, flags);
    int error = errno;
    if (borrow && seteuid(realUid) != 0) {
        std::fputs("cannot give up the privilege: stopping\n", stdout);
        std::fflush(stdout);
        std::_Exit(3);
    }
    errno = error;
    return fd;
}

bool dropPrivileges() {
    if (!isPrivileged() || dropped) return true;
    if (privilegedUid != realUid &&
        setresuid(static_cast<uid_t>(-1), privilegedUid, static_cast<uid_t>(-1)) != 0)
        return false;
    if (setresgid(realGid, realGid, realGid) != 0) return false;
    if (setresuid(realUid, realUid, realUid) != 0) return false;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    if (ruid != realUid || euid != realUid || suid != realUid) return false;
    if (rgid != realGid || egid != realGid || sgid != realGid) return false;
    // A drop that can be undone is no drop.
    if (realUid != 0) {
        if (setuid(privilegedUid) == 0 || seteuid(privilegedUid) == 0) return false;
        if (setuid(0) == 0 || seteuid(0) == 0) return false;
    }
    if (realUid != 0 && privilegedGid != realGid) {
        if (setgid(privilegedGid) == 0 || setegid(privilegedGid) == 0) return false;
    }
    dropped = true;
    return true;
}

}  // namespace verify
