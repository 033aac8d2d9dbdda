// The root gate's "-scsi". Untrusted input: none (the host names come from sysfs and must be
// "host" followed by digits). Only the writes to the scan files run with the privilege.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#include "tools/setuid/OutputLine.h"

namespace {

const char hostsDir[] = "/sys/class/scsi_host";

bool isHostName(const char* name) {
    if (std::strncmp(name, "host", 4) != 0 || name[4] == '\0') return false;
    for (const char* p = name + 4; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

std::vector<std::string> hostNames() {
    std::vector<std::string> names;
    DIR* dir = opendir(hostsDir);
    if (!dir) return names;
    while (struct dirent* entry = readdir(dir)) {
        if (isHostName(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Asks one host to rescan; returns 0 or the errno of the failing step.
int rescan(const std::string& host) {
    std::string path = std::string(hostsDir) + "/" + host + "/scan";
    auto ask = [&] {
        FdGuard fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return errno;
        static const char all[] = "- - -\n";
        ssize_t length = sizeof all - 1;
        return write(fd.get(), all, sizeof all - 1) == length ? 0 : errno;
    };
    return withPrivilege(ask, EPERM);
}

}  // namespace

int resetScsi() {
    std::vector<std::string> hosts = hostNames();
    std::vector<int> results;
    for (const std::string& host : hosts) results.push_back(rescan(host));
    if (!Privileges::dropPermanently()) return gatePrivilege;
    int rescanned = 0;
    for (size_t i = 0; i < hosts.size(); i++) {
        if (results[i] == 0) {
            report("-scsi: %s rescanned", hosts[i].c_str());
            rescanned++;
        } else {
            report("-scsi: cannot rescan %s: %s", hosts[i].c_str(), std::strerror(results[i]));
        }
    }
    if (hosts.empty()) report("-scsi: no SCSI host adapters found");
    return rescanned > 0 ? gateOk : gateRefused;
}
