// The root gate's "setScheduler". Untrusted input: the process id, policy and priority texts
// from the command line; the process they name may belong to anybody or end at any moment.
// The owner is checked from /proc with the caller's rights; a pidfd taken before the check
// shows afterwards whether the process lived through the change (a process id is not reused
// while its process exists). Only sched_setscheduler runs with the privilege.
#include "tools/rootgate/Scheduler.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/rootgate/GateStatus.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#include "tools/setuid/OutputLine.h"

namespace {

const unsigned long long highestPid = 4194304;  // PID_MAX_LIMIT of Linux
// The priority the server asks for its image builder; nothing above it is ever given, so a
// caller cannot put a process over the kernel's own real-time threads (which run at 99).
const int highestGrantedPriority = 97;

enum class Owner { caller, other, gone };

// Whose process pid is: its real and effective uid must both be the caller's.
Owner ownerOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* status = std::fopen(path, "re");
    if (!status) return Owner::gone;
    char line[256];
    Owner owner = Owner::other;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long realUid, effectiveUid;
        if (std::sscanf(line, "Uid: %lu %lu", &realUid, &effectiveUid) == 2) {
            uid_t caller = Privileges::callerUid();
            if (realUid == caller && effectiveUid == caller) owner = Owner::caller;
            break;
        }
    }
    std::fclose(status);
    return owner;
}

}  // namespace

int setScheduler(const char* pidText, const char* policy, const char* priorityText) {
    unsigned long long pidValue;
    if (!parseDecimal(pidText, highestPid, pidValue) || pidValue < 1) {
        report("setScheduler: refused: invalid process id \"%s\"", pidText);
        return gateRefused;
    }
    if (std::strcmp(policy, "RR") != 0) {
        report("setScheduler: refused: unknown policy \"%s\" (only RR)", policy);
        return gateRefused;
    }
    unsigned long long priority;
    int lowest = sched_get_priority_min(SCHED_RR);
    int highest = std::min(sched_get_priority_max(SCHED_RR), highestGrantedPriority);
    if (!parseDecimal(priorityText, static_cast<unsigned long long>(highest), priority) ||
        static_cast<long long>(priority) < lowest) {
        report("setScheduler: refused: priority \"%s\" is not in %d..%d", priorityText, lowest,
               highest);
        return gateRefused;
    }
    pid_t pid = static_cast<pid_t>(pidValue);
    FdGuard pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0 && errno == ESRCH) {
        report("setScheduler: no process %d", static_cast<int>(pid));
        return gateRefused;
    }
    Owner owner = ownerOf(pid);
    if (owner == Owner::gone) {
        report("setScheduler: no process %d", static_cast<int>(pid));
        return gateRefused;
    }
    if (owner != Owner::caller) {
        report("setScheduler: refused: process %d is not one of the caller's",
               static_cast<int>(pid));
        return gateRefused;
    }

    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = static_cast<int>(priority);
    int result;
    int savedErrno;
    {
        PrivilegedStep step;
        result = step.ok() ? sched_setscheduler(pid, SCHED_RR, &param) : -1;
        savedErrno = errno;
    }
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (result != 0) {
        report("setScheduler: cannot set process %d to RR %d: %s", static_cast<int>(pid),
               param.sched_priority, std::strerror(savedErrno));
        return gateRefused;
    }
    // Without a pidfd (old kernels) the check above is the best there is.
    if (pidfd.get() >= 0 && syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
        report("setScheduler: process %d ended during the change", static_cast<int>(pid));
        return gateRefused;
    }
    report("setScheduler: process %d runs with RR %d", static_cast<int>(pid), param.sched_priority);
    return gateOk;
}
