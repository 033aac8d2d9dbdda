// A node the helper opened once with the caller's rights, and what may be asked of it through
// the descriptor only, so that a path swapped for a link in between redirects nothing.
#pragma once

#include <sys/stat.h>

#include <string>

// The block major of the CD-ROM driver (sr: SCSI and ATAPI CD/DVD drives).
constexpr unsigned int cdromBlockMajor = 11;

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

// True when the node open as fd is a block device of the CD-ROM driver.
bool isCdromBlockNode(const struct stat& node);
