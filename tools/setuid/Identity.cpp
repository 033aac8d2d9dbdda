// Identity handling of the set-user-id helpers. Untrusted input: none (only the kernel's ids).
// Runs with the set-user-id privilege until dropPermanently; any failure to switch ids ends the
// program or is reported to the caller, never ignored.
#include "tools/setuid/Identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

uid_t realUid = 0;
gid_t realGid = 0;
uid_t privilegedUid = 0;  // the effective uid at start (0 for an installed helper)
gid_t privilegedGid = 0;  // the effective gid at start
bool droppedForGood = false;

const uid_t unchangedUid = static_cast<uid_t>(-1);

}  // namespace

bool Privileges::init(bool dropGroup) {
    realUid = getuid();
    realGid = getgid();
    privilegedUid = geteuid();
    privilegedGid = getegid();
    if (!isSetUserId()) return true;
    if (dropGroup && setresgid(realGid, realGid, realGid) != 0) return false;
    if (privilegedUid == realUid) return true;
    // setresuid keeps the saved uid: only this program can switch back, and only for a step.
    return setresuid(unchangedUid, realUid, privilegedUid) == 0 && geteuid() == realUid;
}

uid_t Privileges::callerUid() {
    return realUid;
}

gid_t Privileges::callerGid() {
    return realGid;
}

bool Privileges::isSetUserId() {
    return privilegedUid != realUid || privilegedGid != realGid;
}

bool Privileges::dropped() {
    return droppedForGood;
}

bool Privileges::dropPermanently() {
    if (!isSetUserId() || droppedForGood) return true;
    int error = errno;
    // The group must change while the privilege is still there to allow it.
    if (privilegedUid != realUid && setresuid(unchangedUid, privilegedUid, unchangedUid) != 0)
        return false;
    if (setresgid(realGid, realGid, realGid) != 0) return false;
    if (setresuid(realUid, realUid, realUid) != 0) return false;

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    if (ruid != realUid || euid != realUid || suid != realUid) return false;
    if (rgid != realGid || egid != realGid || sgid != realGid) return false;
    // A drop that can be undone is no drop. (A caller who is root may of course become
    // anybody: the test only means something for other callers.)
    if (realUid != 0) {
        if (setuid(privilegedUid) == 0 || seteuid(privilegedUid) == 0) return false;
        if (setuid(0) == 0 || seteuid(0) == 0) return false;
        if (privilegedGid != realGid && (setgid(privilegedGid) == 0 || setegid(privilegedGid) == 0))
            return false;
    }
    droppedForGood = true;
    errno = error;  // the checks above fail on purpose
    return true;
}

PrivilegedStep::PrivilegedStep() : borrowed(false), switched(true) {
    if (!Privileges::isSetUserId()) return;
    if (droppedForGood) {
        switched = false;
        return;
    }
    switched = seteuid(privilegedUid) == 0;
    borrowed = switched;
}

PrivilegedStep::~PrivilegedStep() {
    if (!borrowed) return;
    if (seteuid(realUid) != 0) {
        std::fputs("cannot give up the privilege: stopping\n", stdout);
        std::fflush(stdout);
        std::_Exit(privilegeKeptStatus);
    }
}

bool becomePrivilegedFully() {
    if (!Privileges::isSetUserId()) return true;
    if (droppedForGood) return false;
    if (setresuid(unchangedUid, privilegedUid, unchangedUid) != 0) return false;
    // The caller's uid goes to the saved slot, so the final drop is allowed from any id.
    return setresuid(privilegedUid, privilegedUid, realUid) == 0;
}

bool dropPrivilegeOrSay() {
    if (Privileges::dropPermanently()) return true;
    std::fputs("cannot give up the privilege\n", stdout);
    std::fflush(stdout);
    return false;
}
