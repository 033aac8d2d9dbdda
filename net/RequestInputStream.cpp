// The web side's byte reader with mark and reset. Untrusted input: the peer's bytes, only
// copied; a mark never makes the buffer grow beyond what the caller's limit asks for.
#include "net/RequestInputStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {
// Every connection has a reader of the usual size, which is larger than what the allocator keeps
// per thread: each would be taken from an arena that the connection threads share, under its
// lock. A thread keeps the buffer of its last reader for its next one instead.
constexpr int keptCapacity = 4096;

// Set once the thread's spare is gone at its end: a reader that ends after that (one owned by
// a thread-local or static object) frees its buffer itself.
thread_local bool spareGone = false;

struct SpareBuffer {
    char* bytes = nullptr;
    ~SpareBuffer() {
        delete[] bytes;
        bytes = nullptr;
        spareGone = true;
    }
};
thread_local SpareBuffer spare;

char* bufferOf(int capacity) {
    if (capacity == keptCapacity && !spareGone && spare.bytes) {
        char* kept = spare.bytes;
        spare.bytes = nullptr;
        return kept;
    }
    return new char[capacity];
}
}  // namespace

RequestInputStream::RequestInputStream(int descriptor, int capacity)
    : descriptor(descriptor),
      buffer(bufferOf(capacity > 0 ? capacity : 1)),
      capacity(capacity > 0 ? capacity : 1),
      fillLevel(0),
      position(0),
      markPosition(-1),
      markLimit(0) {}

RequestInputStream::~RequestInputStream() {
    if (capacity == keptCapacity && !spareGone && !spare.bytes) spare.bytes = buffer.release();
}

void RequestInputStream::grow(int newCapacity) {
    std::unique_ptr<char[]> larger(new char[newCapacity]);
    std::memcpy(larger.get(), buffer.get(), fillLevel);
    buffer = std::move(larger);
    capacity = newCapacity;
}

// Called when every buffered byte has been read: keeps the bytes from the mark on (while the
// mark is still within its limit) and frees the rest of the buffer for the next read.
void RequestInputStream::makeRoom() {
    if (markPosition < 0 || position - markPosition > markLimit) {
        markPosition = -1;
        fillLevel = position = 0;
    } else if (markPosition > 0) {
        std::memmove(buffer.get(), buffer.get() + markPosition, fillLevel - markPosition);
        position -= markPosition;
        fillLevel -= markPosition;
        markPosition = 0;
    }
}

int RequestInputStream::read() {
    if (position < fillLevel) return static_cast<unsigned char>(buffer[position++]);
    makeRoom();
    if (fillLevel >= capacity) return -1;  // cannot happen while mark() keeps 1024 bytes spare
    ssize_t n;
    do {
        n = ::read(descriptor, buffer.get() + fillLevel, capacity - fillLevel);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    fillLevel += static_cast<int>(n);
    return static_cast<unsigned char>(buffer[position++]);
}

void RequestInputStream::mark(int readLimit) {
    long long wanted = static_cast<long long>(readLimit) + 1024;
    if (capacity < wanted && wanted <= INT_MAX) grow(static_cast<int>(wanted));
    markPosition = position;
    markLimit = readLimit;
}

int RequestInputStream::reset() {
    if (markPosition < 0) return 0;
    int sinceMark = position - markPosition;
    if (sinceMark > markLimit) {
        markPosition = -1;
    } else {
        position = markPosition;
    }
    return sinceMark;
}

// Takes what has arrived without waiting; true when that was something (or the end of input,
// or an error that read() is to report).
bool RequestInputStream::fillArrived() {
    makeRoom();
    if (fillLevel >= capacity) return false;
    ssize_t n;
    do {
        n = ::recv(descriptor, buffer.get() + fillLevel, capacity - fillLevel, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) fillLevel += static_cast<int>(n);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK);
}

int RequestInputStream::waitReadable(int milliseconds) {
    if (position < fillLevel) return 1;
    // Bytes that are there already need no wait (a request has mostly arrived by the time it
    // is read).
    if (fillArrived()) return 1;
    struct pollfd watch = {descriptor, POLLIN, 0};
    int ready = ::poll(&watch, 1, milliseconds);
    // A failed wait answers 1 so the caller goes on to read and sees the error there.
    return ready == 0 ? 0 : 1;
}
