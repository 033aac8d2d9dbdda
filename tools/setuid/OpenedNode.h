// A node the helper opened once with the caller's rights, and what may be asked of it through
// the descriptor only, so that a path swapped for a link in between redirects nothing; and
// which nodes are CD/DVD drives.
#pragma once

#include <sys/stat.h>

#include <string>

// The block major of the CD-ROM driver (sr: SCSI and ATAPI CD/DVD drives).
constexpr unsigned int cdromBlockMajor = 11;
// The character major of SCSI generic nodes (sg), which any SCSI device has.
constexpr unsigned int scsiGenericMajor = 21;

// Closes a descriptor on every path out of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd(fd) {}
    ~FdGuard() { reset(-1); }
    int get() const { return fd; }
    // Closes the descriptor held (if any) and holds fd instead.
    void reset(int other);

    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd;
};

// "/proc/self/fd/N": the name that reaches the very node open as fd.
std::string procName(int fd);

// True when both describe one node (the same device and inode).
bool sameNode(const struct stat& one, const struct stat& other);

// True when the node is a block device of the CD-ROM driver.
bool isCdromBlockNode(const struct stat& node);

// True when the node is a SCSI generic node whose device reports the SCSI peripheral type of a
// CD/DVD drive ("5" in sysfs). Reads sysfs with the caller's rights; false when it cannot tell.
bool isCdromGenericNode(const struct stat& node);

// A path opened once with the caller's own rights as a descriptor that only names the node
// (O_PATH: nothing is read, no drive is started). Every later question and every change acts
// on that node, never on the path again.
class OpenedNode {
public:
    // Holds nothing yet.
    OpenedNode() = default;

    // Opens path (O_PATH, close-on-exec) with the caller's rights and reads the node's status.
    // False, with errno set, when the path cannot be opened.
    bool open(const char* path);
    // Whether the status of the opened node could be read; status() means something only then.
    bool known() const { return statusRead; }
    const struct stat& status() const { return node; }
    // The descriptor, -1 when nothing is open.
    int fd() const { return guard.get(); }
    // "/proc/self/fd/N" of the descriptor.
    std::string procName() const { return ::procName(fd()); }
    // Where the node lies, as the kernel names it, into path. False when that name cannot be had
    // or no longer leads to this very node (it was moved or removed meanwhile).
    bool place(std::string& path) const;
    // Opens the node itself with flags (close-on-exec is added): with the caller's rights, or
    // with privileged, the privileged uid borrowed for the open alone. Returns the descriptor
    // (the caller owns it), or -1 with errno set.
    int reopen(int flags, bool privileged) const;
    // Gives the node to user uid: uid becomes its owner (the group stays) and the owner gets read
    // and write permission; of the old mode only the permission bits are kept, so no set-id bit
    // survives. Both changes act on the descriptor, with the privileged uid borrowed for them
    // alone. False, with errno set, when either fails or the privilege cannot be borrowed.
    bool giveToUser(uid_t uid) const;
    // Closes the descriptor; the status stays.
    void close() { guard.reset(-1); }

    OpenedNode(const OpenedNode&) = delete;
    OpenedNode& operator=(const OpenedNode&) = delete;

private:
    FdGuard guard{-1};
    struct stat node {};
    bool statusRead = false;
};
