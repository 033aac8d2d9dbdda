// The in-place layout of image sectors and their "701" lines (see SectorBatch.h).
#include "jobs/SectorBatch.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

SectorBatch::SectorBatch(int capacity)
    : capacity(std::max(1, std::min(capacity, IOV_MAX))),
      buffer(new char[static_cast<size_t>(this->capacity) * (lineRoom + sectorSize)]),
      offsets(new size_t[static_cast<size_t>(this->capacity) + 1]) {
    layOut();
}

void SectorBatch::layOut() {
    size_t at = 0;
    for (int i = 0; i < capacity; i++) {
        offsets[i] = at;
        int length = std::snprintf(base() + at, lineRoom, "701 sector %lld\n", first + i);
        at += static_cast<size_t>(length) + sectorSize;
    }
    offsets[capacity] = at;
}

ssize_t SectorBatch::readFrom(int fd) {
    struct iovec parts[IOV_MAX];
    int count = 0;
    int at = complete();
    size_t offset = partial();
    for (int i = at; i < capacity; i++, offset = 0) {
        parts[count].iov_base = base() + dataAt(i) + offset;
        parts[count].iov_len = sectorSize - offset;
        count++;
    }
    ssize_t n =
        count == 1 ? ::read(fd, parts[0].iov_base, parts[0].iov_len) : ::readv(fd, parts, count);
    if (n > 0) filled += static_cast<size_t>(n);
    return n;
}

void SectorBatch::next() {
    int done = complete();
    size_t rest = partial();
    if (done == 0) return;
    char carried[sectorSize];
    std::memcpy(carried, base() + dataAt(done), rest);
    first += done;
    layOut();
    std::memcpy(base() + dataAt(0), carried, rest);
    filled = rest;
}
