// Reading sectors from a descriptor. Untrusted input: the bytes read (handed on, never looked
// at here). Failures are returned as texts.
#include "tools/disc/SectorFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace disc {

ssize_t readAt(int fd, unsigned char* buffer, size_t length, off_t offset) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, buffer + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

SectorFile::~SectorFile() {
    adopt(-1);
}

void SectorFile::adopt(int other) {
    if (fd >= 0) ::close(fd);
    fd = other;
}

bool SectorFile::read(long sector, int count, unsigned char* buffer, std::string& error) const {
    size_t want = static_cast<size_t>(count) * sectorSize;
    ssize_t got = readAt(fd, buffer, want, static_cast<off_t>(sector) * sectorSize);
    if (got < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (static_cast<size_t>(got) < want) {
        error = "beyond the end of the medium";
        return false;
    }
    return true;
}

}  // namespace disc
