// The identities of a set-user-id helper (the root gate, the verify program): the caller's
// real ids, the privileged effective id the set-user-id bit gave the program, and the steps
// between them. Everything that does not need the privilege runs with the caller's ids; a
// privileged step borrows the privileged uid only for its own system calls; the helper drops
// it for good, and checks the drop, before it acts on what it found.
#pragma once

#include <sys/types.h>

#include <cerrno>

// The exit status of a helper that could not give up its privilege: it did nothing after.
constexpr int privilegeKeptStatus = 3;

class Privileges {
public:
    // Records the real and effective ids and switches the effective uid to the real one,
    // keeping the privileged uid as saved uid so that a step can borrow it. With dropGroup
    // the group ids become the caller's at once (a helper that never needs the group).
    // Returns false when the switch fails (the caller must stop).
    static bool init(bool dropGroup = false);

    // The caller's real user and group id, as recorded by init.
    static uid_t callerUid();
    static gid_t callerGid();

    // True when the program runs with ids other than the caller's, i.e. it is an installed
    // set-user-id (or set-group-id) program. Plain files are only accepted when this is false.
    static bool isSetUserId();

    // Gives up the privileged ids for good: real, effective and saved ids all become the
    // caller's. Then verifies that neither the privileged uid nor root (nor a privileged group)
    // can be regained. Returns false when any part fails (the caller must stop without acting).
    // Calling it again after a successful drop returns true at once. A successful drop leaves
    // errno as it was, so that the failure of the step before it can still be reported.
    static bool dropPermanently();

    // True once dropPermanently has succeeded.
    static bool dropped();
};

// Borrows the privileged effective uid for the life of the object (nothing when the program
// is not set-user-id). ok() tells whether the switch worked; the destructor returns to the
// caller's uid and ends the program (privilegeKeptStatus) when that fails, since going on would
// leave the privilege in place.
class PrivilegedStep {
public:
    PrivilegedStep();
    ~PrivilegedStep();
    bool ok() const { return switched; }

    PrivilegedStep(const PrivilegedStep&) = delete;
    PrivilegedStep& operator=(const PrivilegedStep&) = delete;

private:
    bool borrowed;  // the effective uid was switched and must go back
    bool switched;
};

// Runs call() with the privileged uid borrowed (a PrivilegedStep around it) and returns its
// result, with errno as call left it. When the privilege cannot be borrowed, call does not run
// and failed is returned.
template <class Call, class Result>
Result withPrivilege(Call call, Result failed) {
    Result result;
    int error;
    {
        PrivilegedStep step;
        if (!step.ok()) return failed;
        result = call();
        error = errno;
    }
    errno = error;
    return result;
}

// For modules that look at the real uid (PAM): makes real and effective uid the privileged
// one until dropPermanently. Returns false when that fails. Nothing when not set-user-id.
bool becomePrivilegedFully();

// Privileges::dropPermanently; when that fails, says so on standard output ("cannot give up the
// privilege"). Returns whether the drop succeeded.
bool dropPrivilegeOrSay();
