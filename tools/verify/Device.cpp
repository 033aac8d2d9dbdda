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

#include <cerrno>
#include <cstring>

#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#ifdef VERIFY_SIMULATED_DRIVES
#include "tools/simdrive/SimulatedDisc.h"
#endif

namespace verify {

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
    int drive = sim::simulatedDriveNumber(target);
    if (drive >= 0) {
        sim::SimulatedDisc disc;
        if (!sim::readSimulatedDisc(drive, disc)) {
            error = "no simulated drive " + std::to_string(drive);
            return false;
        }
        if (disc.trayOpen || !disc.medium) {
            noMedium = true;
            error = std::string(strerror(ENOMEDIUM));
            return false;
        }
        simulatedLastSession = disc.lastSessionStart;
        target = disc.discFile;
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
