// The in-place layout of image sectors and their "701" lines (see SectorBatch.h).
#include "jobs/SectorBatch.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

SectorBatch::SectorBatch(int capacity)
    : capacity(std::max(1, std::min(capacity, IOV_MAX))),
      buffer(new char[static_cast<size_t>(this->capacity) * (lineRoom + sectorSize)]),
      offsets(new size_t[static_cast<size_t>(this->capacity) + 1]) {
    layOut();
}

namespace {

// Writes "701 sector N\n" at out (at most 32 bytes) and returns its length. By hand: a batch
// formats a line for every sector, and snprintf cost a tenth of the stream's time.
size_t formatLine(char* out, long long number) {
    static const char prefix[] = "701 sector ";
    std::memcpy(out, prefix, sizeof prefix - 1);
    char digits[24];
    int count = 0;
    unsigned long long n = static_cast<unsigned long long>(number);
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    size_t at = sizeof prefix - 1;
    while (count > 0) out[at++] = digits[--count];
    out[at++] = '\n';
    return at;
}

}  // namespace

void SectorBatch::layOut() {
    size_t at = 0;
    for (int i = 0; i < capacity; i++) {
        offsets[i] = at;
        at += formatLine(base() + at, first + i) + sectorSize;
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
    // A full batch has no sector beyond its last one (nor a part of one to carry).
    char carried[sectorSize];
    if (rest > 0) std::memcpy(carried, base() + dataAt(done), rest);
    first += done;
    layOut();
    if (rest > 0) std::memcpy(base() + dataAt(0), carried, rest);
    filled = rest;
}
