// The verify program DIVadovaz, with a fixed table of requests:
//   -readISOHeader START DEVICE     prints "preparer ID = <field>" of the ISO 9660 primary
//                                   volume descriptor of the session starting at sector START
//   maxSpeed=N SESSION DEVICE       reads the disc back (at most at speed N) and compares it
//                                   with SESSION: a directory tree, or an image file whose name
//                                   contains ".iso"; see tools/disc/Reporter.h for the lines
//                                   it prints
// Installed set-user-id root so that the server's user can read the drive. Untrusted input:
// every argument, the environment (dropped when privileged), the disc and the session files.
// The privilege serves only to open the device, which must be a CD/DVD drive (a plain file only
// when the program is not privileged); it is given up for good, and the drop checked, before
// anything is read. No other program is ever run. Exit statuses: a comparison's outcome
// (tools/disc/Compare.h; 0 also for a header read), 2 refused arguments, 3 the privilege kept.
// DIVadovaz-dummy is the same program for simulated drives: "/dev/srN" and "/dev/scdN" name
// the disc file of simulated drive N ($SIMDRIVE_STATE/drives/N/disc); it never runs privileged.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/disc/Compare.h"
#include "tools/disc/Iso9660.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"
#include "tools/setuid/StartUp.h"
#include "tools/verify/Device.h"

namespace {

using namespace disc;
using verify::Device;

const int exitPrivilege = privilegeKeptStatus;  // the privilege could not be given up
const char usageLine[] =
    "usage: DIVadovaz -readISOHeader START DEVICE | DIVadovaz maxSpeed=N SESSION DEVICE";

int readIsoHeader(const Device& device, long start) {
    Descriptors descriptors;
    std::string error;
    if (!readDescriptors(device, start, descriptors, error)) {
        std::printf("%s: %s\n", shown(device.name()).c_str(), shown(error).c_str());
        return outcomeCannotRead;
    }
    std::printf("volume ID = %s\n", shown(descriptors.volumeId).c_str());
    std::printf("preparer ID = %s\n", shown(descriptors.preparer).c_str());
    return outcomeEqual;
}

int verifySession(const Device& device, const char* session, int speed) {
    device.selectSpeed(speed);
    Reporter reporter;
    struct stat info;
    if (std::strstr(session, ".iso") != nullptr && ::stat(session, &info) == 0 &&
        S_ISREG(info.st_mode))
        return compareImage(device, session, reporter);
    long start = device.lastSessionStart();
    if (start < 0) start = findLastSession(device);
    Descriptors descriptors;
    Tree tree;
    std::string error;
    if (!readDescriptors(device, start, descriptors, error) ||
        !tree.open(device, descriptors, error)) {
        std::printf("%s: %s\n", shown(device.name()).c_str(), shown(error).c_str());
        return outcomeCannotRead;
    }
    std::printf("session at sector %ld, %s names\n", start, tree.kindName());
    return compareTree(device, tree, session, reporter);
}

}  // namespace

int main(int argc, char** argv) {
    // The group is not needed for anything: it goes at once. The uid stays saved.
    if (!ensureStandardDescriptors() || !Privileges::init(true)) return exitPrivilege;
    // Nothing the caller sets reaches this program's work.
    if (Privileges::isSetUserId()) replaceEnvironment();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 4) return refuseUsage(usageLine);
    bool header = std::strcmp(argv[1], "-readISOHeader") == 0;
    unsigned long long number = 0;
    if (header) {
        if (!parseDecimal(argv[2], LONG_MAX, number, 9)) return refuseUsage(usageLine);
    } else {
        if (std::strncmp(argv[1], "maxSpeed=", 9) != 0 ||
            !parseDecimal(argv[1] + 9, LONG_MAX, number, 3) || !isPlainText(argv[2]))
            return refuseUsage(usageLine);
    }
    Device device;
    std::string error;
    bool noMedium = false;
    bool opened = device.open(argv[3], error, noMedium);
    if (!dropPrivilegeOrSay()) return exitPrivilege;
    if (!opened) {
        std::printf("%s: %s\n", shown(argv[3]).c_str(), shown(error).c_str());
        return outcomeCannotRead;
    }
    if (header) return readIsoHeader(device, static_cast<long>(number));
    return verifySession(device, argv[2], static_cast<int>(number));
}
