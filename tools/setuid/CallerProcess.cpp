// Whose process a process id names, for the set-user-id helpers. Untrusted input: the process
// id (any value; the process may end at any moment) and its /proc status file (only the "Uid:"
// line is read, bounded). Runs with the caller's ids. Never fails itself: what cannot be read
// counts as gone or as another's.
#include "tools/setuid/CallerProcess.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/setuid/Identity.h"

namespace {

// Whose process pid is, from its status file.
CallerProcess::Owner ownerOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* status = std::fopen(path, "re");
    if (!status) return CallerProcess::gone;
    char line[256];
    CallerProcess::Owner owner = CallerProcess::other;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long realUid, effectiveUid;
        if (std::sscanf(line, "Uid: %lu %lu", &realUid, &effectiveUid) == 2) {
            uid_t caller = Privileges::callerUid();
            if (realUid == caller && effectiveUid == caller) owner = CallerProcess::caller;
            break;
        }
    }
    std::fclose(status);
    return owner;
}

}  // namespace

CallerProcess::Owner CallerProcess::open(pid_t pid) {
    pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0 && errno == ESRCH) return gone;
    return ownerOf(pid);
}

bool CallerProcess::stillThere() const {
    return pidfd.get() < 0 || syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}
