// Moving bytes from a socket into a file through a kernel pipe. Untrusted input: the peer's
// bytes, only moved. Privilege: none. Failures are returned with errno; the destructor closes
// both ends.
#include "net/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<SplicePipe> SplicePipe::open(int capacity) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // Larger than the default 64 KiB, so one splice takes a whole piece; a refusal (the user's
    // pipe allowance is used up) only makes the pieces smaller.
    ::fcntl(ends[1], F_SETPIPE_SZ, capacity);
    return std::unique_ptr<SplicePipe>(new SplicePipe(ends[0], ends[1]));
}

SplicePipe::~SplicePipe() {
    ::close(readEnd);
    ::close(writeEnd);
}

ssize_t SplicePipe::takeFrom(int socket, size_t length) {
    ssize_t n;
    do {
        n = ::splice(socket, nullptr, writeEnd, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t SplicePipe::giveTo(int file, size_t length) {
    ssize_t n;
    do {
        n = ::splice(readEnd, nullptr, file, nullptr, length, SPLICE_F_MOVE);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t SplicePipe::readInto(char* bytes, size_t length) {
    ssize_t n;
    do {
        n = ::read(readEnd, bytes, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

void SplicePipe::drain() {
    char discard[4096];
    while (readInto(discard, sizeof discard) > 0) {
    }
}
