// A process named by the caller of a set-user-id helper, and whether it is one of the caller's
// own. A pidfd is taken before the owner is read, so that afterwards it tells whether this very
// process lived through what was done to it (a process id is not reused while its process
// exists, and a pidfd keeps naming the process it was taken for).
#pragma once

#include <sys/types.h>

#include "tools/setuid/OpenedNode.h"

class CallerProcess {
public:
    enum Owner {
        caller,  // its real and effective uid are both the caller's
        other,   // it belongs to somebody else (or its ids cannot be read)
        gone     // there is no such process
    };

    // Takes a pidfd for pid (none where the kernel has no pidfds) and then reads, from /proc
    // with the caller's rights, whose process it is.
    Owner open(pid_t pid);
    // False when the pidfd shows that the process has ended since open; true without a pidfd
    // (the owner check of open is then the best there is).
    bool stillThere() const;

private:
    FdGuard pidfd{-1};
};
