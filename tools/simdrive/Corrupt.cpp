// Flips one data byte of a written range (see Corrupt.h).
#include "Corrupt.h"

#include <unistd.h>

#include <vector>

#include "tools/disc/Iso9660.h"

namespace sim {

namespace {

const long sector = 2048;

struct Extent {
    long long offset = -1;  // byte offset in the disc file
    long long size = 0;
};

// Reads the directory extents below a volume; block numbers are absolute on a multi-session
// disc and relative to the range for an image written elsewhere: base tells which.
class Walker {
public:
    Walker(int fd, off_t start, long long length, long long base)
        : fd(fd), begin(start), end(start + length), base(base) {}

    void walk(long long dirOffset, long long dirSize, int depth) {
        if (depth > 16 || visited++ > 4096 || !inside(dirOffset, dirSize)) return;
        std::vector<unsigned char> dir(static_cast<size_t>(dirSize));
        if (pread(fd, dir.data(), dir.size(), dirOffset) != static_cast<ssize_t>(dir.size()))
            return;
        for (size_t at = 0; at < dir.size();) {
            unsigned char length = dir[at];
            if (length == 0) {  // records do not cross sectors: go on at the next one
                at = (at / sector + 1) * sector;
                continue;
            }
            if (length < 34 || at + length > dir.size()) return;
            const unsigned char* r = &dir[at];
            long long offset = base + static_cast<long long>(disc::little32(r + 2)) * sector;
            long long size = disc::little32(r + 10);
            bool directory = r[25] & 2;
            bool self = r[32] == 1 && (r[33] == 0 || r[33] == 1);
            if (directory && !self) {
                walk(offset, size, depth + 1);
            } else if (!directory && size > largest.size && inside(offset, size)) {
                largest.offset = offset;
                largest.size = size;
            }
            at += length;
        }
    }

    bool inside(long long offset, long long size) const {
        return size > 0 && offset >= begin && offset + size <= end && size <= (64LL << 20);
    }

    Extent largest;

private:
    int fd;
    long long begin, end, base;
    int visited = 0;
};

// The largest file of the volume written at start, or an extent with offset -1.
Extent largestFile(int fd, off_t start, long long length) {
    unsigned char pvd[sector];
    if (pread(fd, pvd, sizeof pvd, start + 16 * sector) != sector) return Extent();
    disc::PrimaryVolume volume;
    if (!disc::readPrimaryVolume(pvd, volume)) return Extent();
    Extent best;
    for (long long base : {0LL, static_cast<long long>(start)}) {
        Walker walker(fd, start, length, base);
        walker.walk(base + static_cast<long long>(volume.rootExtent) * sector, volume.rootSize, 0);
        if (walker.largest.size > best.size) best = walker.largest;
        if (start == 0) break;
    }
    return best;
}

}  // namespace

bool flipDataByte(int fd, off_t start, long long length) {
    if (length <= 0) return true;
    Extent file = largestFile(fd, start, length);
    off_t at = file.offset >= 0 ? static_cast<off_t>(file.offset + file.size / 2)
                                : start + static_cast<off_t>(length / 2);
    unsigned char b = 0;
    if (pread(fd, &b, 1, at) != 1) return false;
    b ^= 0xFF;
    return pwrite(fd, &b, 1, at) == 1;
}

}  // namespace sim
