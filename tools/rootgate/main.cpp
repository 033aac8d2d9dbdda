// The root gate VORodevUdir: the few steps of the server that need root rights, as a small
// set-user-id program with a fixed table of requests:
//   prepareDevice DEVICE UID        the caller gets read/write access to a CD/DVD drive node
//   -pam                            checks "id\npassword\n" from standard input with PAM
//   setScheduler PID RR PRIORITY    real-time round robin for a process of the caller
//   -scsi                           rescans the SCSI hosts so a lost writer is found again
// and, only when the program is NOT set-user-id, "-simulation prepareDevice FILE UID", which
// accepts a plain file standing in for a drive. Untrusted input: every argument, standard
// input and the whole environment (which is replaced). Runs with the caller's ids except for
// the one privileged system call of each request, drops the privilege for good (verified)
// before it reports, never runs another program. Exit status: 0 done, 1 refused or failed,
// 2 usage, 3 the privilege could not be given up.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"
#include "tools/setuid/StartUp.h"

namespace {

const char usageLine[] =
    "usage: VORodevUdir prepareDevice DEVICE UID | -pam | setScheduler PID RR PRIORITY | -scsi";

// Runs the request of argv (the program name removed); the fixed table of the gate.
int dispatch(int argc, char** argv) {
    if (argc < 1) return refuseUsage(usageLine);
    const char* command = argv[0];
    if (std::strcmp(command, "-simulation") == 0) {
        if (argc != 4 || std::strcmp(argv[1], "prepareDevice") != 0) return refuseUsage(usageLine);
        if (Privileges::isSetUserId())
            return refuse("-simulation: refused: not available in a set-user-id gate");
        return prepareDevice(argv[2], argv[3], true);
    }
    if (std::strcmp(command, "prepareDevice") == 0 && argc == 3) {
        return prepareDevice(argv[1], argv[2], false);
    }
    if (std::strcmp(command, "-pam") == 0 && argc == 1) return checkPam(stdin);
    if (std::strcmp(command, "setScheduler") == 0 && argc == 4) {
        return setScheduler(argv[1], argv[2], argv[3]);
    }
    if (std::strcmp(command, "-scsi") == 0 && argc == 1) return resetScsi();
    return refuseUsage(usageLine);
}

}  // namespace

int main(int argc, char** argv) {
    if (!ensureStandardDescriptors()) return gatePrivilege;
    umask(077);
    // Nothing the caller sets (library paths, locale files, PAM module variables) reaches PAM.
    replaceEnvironment();
    if (!Privileges::init()) {
        report("cannot switch to the caller's user id");
        return gatePrivilege;
    }
    int status = dispatch(argc - 1, argv + 1);
    // Every request drops on its own; this is the backstop for any path that did not.
    return dropPrivilegeOrSay() ? status : gatePrivilege;
}
