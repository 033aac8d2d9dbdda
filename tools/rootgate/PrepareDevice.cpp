// The root gate's "prepareDevice". Untrusted input: the device path and the user id text from
// the command line, and whatever the path names (symbolic links, other devices, files of
// other users, directories swapped for links while the gate runs). The path is opened once,
// with the caller's own rights; where the node lies is read back through that descriptor, and
// the check and the change act on that one open node, so a path swapped in between cannot
// redirect them.
// Only the owner change and the mode change run with the privilege.
#include "tools/rootgate/PrepareDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/rootgate/GateCommon.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"

namespace {

const unsigned int scsiGenericMajor = 21;  // sg: SCSI generic nodes of any SCSI device
const char scsiTypeCdrom[] = "5";          // the SCSI peripheral type of a CD/DVD drive

enum class DeviceKind { cdBlock, cdGeneric, plainFile, other };

// The SCSI peripheral type of a generic node, from sysfs ("" when unknown).
std::string genericNodeType(dev_t device) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/type", major(device),
                  minor(device));
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return "";
    char text[16];
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return "";
    text[n] = '\0';
    text[std::strcspn(text, " \n")] = '\0';
    return text;
}

DeviceKind classify(const struct stat& st) {
    if (isCdromBlockNode(st)) return DeviceKind::cdBlock;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == scsiGenericMajor &&
        genericNodeType(st.st_rdev) == scsiTypeCdrom) {
        return DeviceKind::cdGeneric;
    }
    if (S_ISREG(st.st_mode)) return DeviceKind::plainFile;
    return DeviceKind::other;
}

// Where the node open as fd lies, as the kernel names it ("/proc/self/fd/N"), into path; false
// when the name cannot be had or no longer leads to that very node (it was moved or removed).
bool openedNodePath(int fd, const struct stat& opened, char (&path)[PATH_MAX]) {
    ssize_t n = readlink(procName(fd).c_str(), path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return false;
    path[n] = '\0';
    struct stat named;
    return lstat(path, &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// Owner uid and u+rw for the node open as fd; the privileged part of the command.
bool giveToUser(int fd, uid_t uid, mode_t mode) {
    PrivilegedStep step;
    if (!step.ok()) return false;
    if (fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) return false;
    // An O_PATH descriptor cannot be given to fchmod; its /proc name reaches the same node.
    return chmod(procName(fd).c_str(), mode) == 0;
}

}  // namespace

int prepareDevice(const char* device, const char* uidText, bool allowPlainFile) {
    unsigned long long uidValue;
    if (!parseDecimal(uidText, 0xfffffffeULL, uidValue)) {
        report("prepareDevice: refused: invalid user id \"%s\"", uidText);
        return gateRefused;
    }
    uid_t uid = static_cast<uid_t>(uidValue);
    if (uid != Privileges::callerUid()) {
        report("prepareDevice: refused: user id %s is not the caller's", uidText);
        return gateRefused;
    }
    if (device[0] != '/' || std::strlen(device) >= PATH_MAX || hasControlCharacter(device)) {
        report("prepareDevice: refused: \"%s\" is not an absolute device path", device);
        return gateRefused;
    }
    // Opened once, with the caller's rights: the gate never looks where the caller cannot, and
    // every later check and change acts on this descriptor, never on the path again.
    FdGuard fd(open(device, O_PATH | O_CLOEXEC));
    if (fd.get() < 0) {
        report("prepareDevice: cannot find %s: %s", device, std::strerror(errno));
        return gateRefused;
    }
    struct stat st;
    char resolved[PATH_MAX];
    if (fstat(fd.get(), &st) != 0 || !openedNodePath(fd.get(), st, resolved)) {
        report("prepareDevice: refused: %s changed while it was opened", device);
        return gateRefused;
    }
    DeviceKind kind = classify(st);
    bool underDev = std::strncmp(resolved, "/dev/", 5) == 0;
    bool accepted = ((kind == DeviceKind::cdBlock || kind == DeviceKind::cdGeneric) && underDev) ||
                    (kind == DeviceKind::plainFile && allowPlainFile);
    if (!accepted) {
        report("prepareDevice: refused: %s is not a CD/DVD drive", resolved);
        return gateRefused;
    }
    // Only the permission bits are kept: no set-id bit survives a change made as root.
    mode_t mode = static_cast<mode_t>((st.st_mode & 0777) | S_IRUSR | S_IWUSR);
    bool changed = giveToUser(fd.get(), uid, mode);
    int savedErrno = errno;
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (!changed) {
        report("prepareDevice: cannot change %s: %s", resolved, std::strerror(savedErrno));
        return gateRefused;
    }
    report("prepareDevice: %s belongs to user %u now", resolved, static_cast<unsigned>(uid));
    return gateOk;
}
