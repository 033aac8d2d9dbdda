// Opening the disc to read it back. Untrusted input: the device path from the command line
// (resolved and opened with the caller's rights; the privilege only opens a CD-ROM driver's block
// device the caller cannot open itself, and a block device must answer as a CD/DVD drive before
// anything is read; a plain file only without the privilege), and in the simulated-drive variant
// the state files of the simulated drives (read with the caller's rights; lines that do not parse
// are skipped). Failures are returned as texts; nothing here ends the program.
#include "tools/verify/Device.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"

namespace verify {

namespace {

#ifdef VERIFY_SIMULATED_DRIVES
std::string simulationStateDir() {
    const char* dir = getenv("SIMDRIVE_STATE");
    if (dir != nullptr && dir[0] == '/') return dir;
    return "/tmp/simdrive-" + std::to_string(getuid());
}

// "/dev/srN" and "/dev/scdN" name simulated drive N; -1 for anything else.
int simulatedDriveNumber(const std::string& path) {
    for (const char* prefix : {"/dev/sr", "/dev/scd"}) {
        size_t length = std::strlen(prefix);
        if (path.compare(0, length, prefix) != 0 || path.size() == length) continue;
        std::string digits = path.substr(length);
        if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::atoi(digits.c_str());
    }
    return -1;
}

struct SimulatedDrive {
    bool medium = false;
    bool trayOpen = false;
    long lastSessionStart = -1;
};

// Reads drives/N/state: "tray", "medium" and "track START LENGTH data|audio SESSION" lines.
bool readSimulatedDrive(const std::string& dir, SimulatedDrive& drive) {
    std::ifstream in(dir + "/state");
    if (!in) return false;
    std::string line;
    int lastSession = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "tray") drive.trayOpen = value == "open";
        if (key == "medium") drive.medium = !value.empty() && value != "none";
        if (key != "track") continue;
        long start = std::strtol(value.c_str(), nullptr, 10);
        std::string length, kind;
        int session = 0;
        if (!(words >> length >> kind >> session) || kind != "data") continue;
        if (session > lastSession) {
            lastSession = session;
            drive.lastSessionStart = start;
        }
    }
    return true;
}
#endif

}  // namespace

bool Device::open(const char* path, std::string& error, bool& noMedium) {
    noMedium = false;
    shownName = path;
    if (!isAbsolutePath(path)) {
        error = "the device must be an absolute path";
        return false;
    }
    std::string target = path;
#ifdef VERIFY_SIMULATED_DRIVES
    if (Privileges::isSetUserId()) {
        error = "the simulated-drive variant does not run with other rights";
        return false;
    }
    int drive = simulatedDriveNumber(target);
    if (drive >= 0) {
        std::string dir = simulationStateDir() + "/drives/" + std::to_string(drive);
        SimulatedDrive state;
        if (!readSimulatedDrive(dir, state)) {
            error = "no simulated drive " + std::to_string(drive);
            return false;
        }
        if (state.trayOpen || !state.medium) {
            noMedium = true;
            error = std::string(strerror(ENOMEDIUM));
            return false;
        }
        simulatedLastSession = state.lastSessionStart;
        target = dir + "/disc";
    }
#endif
    // The path is resolved once, with the caller's own rights and without opening anything, so
    // nothing here tells what lies where the caller cannot look; what it names is checked, and
    // only that very object is then opened.
    OpenedNode node;
    if (!node.open(target.c_str())) {
        noMedium = errno == ENOMEDIUM;
        error = strerror(errno);
        return false;
    }
    const struct stat& named = node.status();
    bool block = node.known() && S_ISBLK(named.st_mode);
    plainFile = node.known() && S_ISREG(named.st_mode);
    if (!block && !(plainFile && !Privileges::isSetUserId())) {
        error = "is not a CD/DVD drive";
        return false;
    }
    int opened = node.reopen(O_RDONLY, false);
    int openError = errno;
    // The privilege opens only a drive the caller could not open itself, and only a node of the
    // CD-ROM driver: no other block device is ever opened with root rights.
    if (opened < 0 && block && (openError == EACCES || openError == EPERM) &&
        Privileges::isSetUserId()) {
        if (!isCdromBlockNode(named)) {
            error = "is not a CD/DVD drive";
            return false;
        }
        opened = node.reopen(O_RDONLY, true);
        openError = errno;
    }
    node.close();
    if (opened < 0) {
        noMedium = openError == ENOMEDIUM;
        error = strerror(openError);
        return false;
    }
    adopt(opened);
    struct stat reached;
    if (fstat(opened, &reached) != 0 || !sameNode(reached, named)) {
        error = "the device changed while it was opened";
        return false;
    }
    if (block && ioctl(opened, CDROM_GET_CAPABILITY, 0) < 0) {
        error = "is not a CD/DVD drive";
        return false;
    }
    return true;
}

void Device::selectSpeed(int speed) const {
    if (!plainFile && speed > 0) ioctl(descriptor(), CDROM_SELECT_SPEED, speed);
}

long Device::lastSessionStart() const {
    if (simulatedLastSession >= 0) return simulatedLastSession;
    if (plainFile) return -1;
    struct cdrom_multisession info;
    std::memset(&info, 0, sizeof info);
    info.addr_format = CDROM_LBA;
    if (ioctl(descriptor(), CDROMMULTISESSION, &info) != 0) return -1;
    return info.xa_flag ? info.addr.lba : 0;
}

}  // namespace verify
