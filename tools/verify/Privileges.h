// The verify program's identities: the caller's real ids and the privileged effective id that
// the set-user-id bit gave it. The privilege is held only while the device is opened; right
// after that it is given up for good and the drop is checked.
#pragma once

namespace verify {

// Records the ids and, when the program is set-user-id (or -group), switches the effective
// ids to the caller's, keeping the privileged uid as saved uid for openPrivileged. Returns
// false when that fails (the program must stop).
bool initPrivileges();
// True when the program runs with ids the caller does not have.
bool isPrivileged();
// Borrows the privileged effective uid for one call of open; the caller's uid is back when it
// returns (the program ends at once when it cannot get back). Returns open's result.
int openPrivileged(const char* path, int flags);
// Real, effective and saved uid and gid all become the caller's; then checks that neither the
// privileged uid nor root can be regained (unless the caller is root). False on any failure.
bool dropPrivileges();

}  // namespace verify
