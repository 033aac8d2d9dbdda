// Running a program as another user, the way an unprivileged server user runs the installed
// set-user-id helpers: fork, give up every id for the user's (uid = gid, no supplementary
// groups), exec without a shell, collect standard output and standard error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/RunAsUser.h"

namespace riz_reliability {

// The exit status (-1 when the program did not exit normally) and its standard output and
// standard error.
using ProgramRun = riz_test::UserRun;

// Runs program with args as user asUid (only for a root test; -1 keeps the test's own ids).
ProgramRun runAs(const std::string& program, const std::vector<std::string>& args, int asUid = -1);

// A root-owned set-user-id copy of the built program (mode 04755) in dir, as it is installed.
// False, and nothing left behind, when the test is not root or dir's file system ignores
// set-user-id bits.
bool setUserIdRootCopy(const std::string& built, const std::string& dir, std::string& copy);

// The uid of "nobody" on Linux.
constexpr int nobodyUid = 65534;

}  // namespace riz_reliability
