// The root gate's "-scsi". Untrusted input: none (the host names come from sysfs and must be
// "host" followed by digits). Only the writes to the scan files run with the privilege.
#include <cstring>
#include <string>
#include <vector>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"
#include "tools/setuid/SysfsFiles.h"

namespace {

const char hostsDir[] = "/sys/class/scsi_host";

}  // namespace

int resetScsi() {
    std::vector<std::string> hosts = sysfsNumberedEntries(hostsDir, "host");
    std::vector<int> results;
    for (const std::string& host : hosts) {
        // Every channel, target and unit of the host.
        results.push_back(writeSysfs(std::string(hostsDir) + "/" + host + "/scan", "- - -\n"));
    }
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
