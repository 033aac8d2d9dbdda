// Descriptor-bound access to an opened node for the set-user-id helpers. Untrusted input:
// none (descriptors and stat data of nodes opened by the caller). Never fails itself.
#include "tools/setuid/OpenedNode.h"

#include <sys/sysmacros.h>
#include <unistd.h>

void FdGuard::reset(int other) {
    if (fd >= 0) ::close(fd);
    fd = other;
}

std::string procName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool isCdromBlockNode(const struct stat& node) {
    return S_ISBLK(node.st_mode) && major(node.st_rdev) == cdromBlockMajor;
}
