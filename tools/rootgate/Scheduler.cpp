// The root gate's "setScheduler". Untrusted input: the process id, policy and priority texts
// from the command line; the process they name may belong to anybody or end at any moment.
// The owner is checked from /proc with the caller's rights; a pidfd taken before the check
// shows afterwards whether the process lived through the change (a process id is not reused
// while its process exists). Only sched_setscheduler runs with the privilege.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/CallerProcess.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"

namespace {

// The priority the server asks for its image builder; nothing above it is ever given, so a
// caller cannot put a process over the kernel's own real-time threads (which run at 99).
const int highestGrantedPriority = 97;

}  // namespace

int setScheduler(const char* pidText, const char* policy, const char* priorityText) {
    pid_t pid;
    if (!parseProcessId(pidText, pid))
        return refuse("setScheduler: refused: invalid process id \"%s\"", pidText);
    if (std::strcmp(policy, "RR") != 0)
        return refuse("setScheduler: refused: unknown policy \"%s\" (only RR)", policy);
    unsigned long long priority;
    int lowest = sched_get_priority_min(SCHED_RR);
    int highest = std::min(sched_get_priority_max(SCHED_RR), highestGrantedPriority);
    if (!parseDecimal(priorityText, static_cast<unsigned long long>(highest), priority) ||
        static_cast<long long>(priority) < lowest)
        return refuse("setScheduler: refused: priority \"%s\" is not in %d..%d", priorityText,
                      lowest, highest);
    CallerProcess process;
    CallerProcess::Owner owner = process.open(pid);
    if (owner == CallerProcess::gone) return refuse("setScheduler: no process %d", pid);
    if (owner != CallerProcess::caller)
        return refuse("setScheduler: refused: process %d is not one of the caller's", pid);

    struct sched_param param {};
    param.sched_priority = static_cast<int>(priority);
    int result = withPrivilege([&] { return sched_setscheduler(pid, SCHED_RR, &param); }, -1);
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (result != 0) {
        return refuse("setScheduler: cannot set process %d to RR %d: %s", pid, param.sched_priority,
                      std::strerror(errno));
    }
    if (!process.stillThere())
        return refuse("setScheduler: process %d ended during the change", pid);
    report("setScheduler: process %d runs with RR %d", pid, param.sched_priority);
    return gateOk;
}
