// Descriptor-bound access to an opened node, and the recognition of CD/DVD drive nodes, for the
// set-user-id helpers. Untrusted input: the path given to open (opened with the caller's rights
// only) and sysfs texts (bounded, only compared). Runs with the caller's ids except for a
// reopen asked to borrow the privilege and the owner and mode change of giveToUser. Failures are
// returned with errno.
#include "tools/setuid/OpenedNode.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tools/setuid/Identity.h"
#include "tools/setuid/SysfsFiles.h"

namespace {

const char scsiTypeCdrom[] = "5";  // the SCSI peripheral type of a CD/DVD drive

// The SCSI peripheral type of a generic node, from sysfs ("" when unknown).
std::string genericNodeType(dev_t device) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/type", major(device),
                  minor(device));
    return sysfsWord(path);
}

}  // namespace

void FdGuard::reset(int other) {
    if (fd >= 0) ::close(fd);
    fd = other;
}

std::string procName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool sameNode(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool isCdromBlockNode(const struct stat& node) {
    return S_ISBLK(node.st_mode) && major(node.st_rdev) == cdromBlockMajor;
}

bool isCdromGenericNode(const struct stat& node) {
    return S_ISCHR(node.st_mode) && major(node.st_rdev) == scsiGenericMajor &&
           genericNodeType(node.st_rdev) == scsiTypeCdrom;
}

bool OpenedNode::open(const char* path) {
    statusRead = false;
    guard.reset(::open(path, O_PATH | O_CLOEXEC));
    if (fd() < 0) return false;
    statusRead = fstat(fd(), &node) == 0;
    return true;
}

bool OpenedNode::place(std::string& path) const {
    char name[PATH_MAX];
    ssize_t n = readlink(procName().c_str(), name, sizeof name - 1);
    if (n <= 0 || name[0] != '/') return false;
    name[n] = '\0';
    struct stat named;
    if (lstat(name, &named) != 0 || !sameNode(named, node)) return false;
    path = name;
    return true;
}

int OpenedNode::reopen(int flags, bool privileged) const {
    std::string name = procName();
    auto reach = [&] { return ::open(name.c_str(), flags | O_CLOEXEC); };
    return privileged ? withPrivilege(reach, -1) : reach();
}

bool OpenedNode::giveToUser(uid_t uid) const {
    // Only the permission bits are kept: no set-id bit survives a change made as root.
    mode_t mode = static_cast<mode_t>((node.st_mode & 0777) | S_IRUSR | S_IWUSR);
    auto change = [&] {
        // An O_PATH descriptor cannot be given to fchmod; its /proc name reaches the same node.
        return fchownat(fd(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 &&
               chmod(procName().c_str(), mode) == 0;
    };
    return withPrivilege(change, false);
}
