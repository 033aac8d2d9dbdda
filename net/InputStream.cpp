// Buffered byte input over a descriptor. Untrusted input: the peer's bytes, only copied into the
// caller's buffers within the sizes it gives. Read errors count as end of input.
#include "net/InputStream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Exception.h"
#include "net/ReadyWait.h"

InputStream::InputStream(int descriptor, int capacity)
    : descriptor(descriptor),
      buffer(new char[capacity > 0 ? capacity : 1]),
      capacity(capacity > 0 ? capacity : 0),
      position(0),
      fillLevel(0) {}

InputStream::~InputStream() = default;

bool InputStream::moreWaiting() const {
    if (available() > 0) return true;
    if (descriptor < 0) return false;
    pollfd wait = {descriptor, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

bool InputStream::awaitReady(short events) {
    if (ReadyWait::until(descriptor, events, deadline)) return true;
    deadlineHit = true;
    return false;
}

bool InputStream::waitForInput(time_t when) {
    if (available() > 0) return true;
    time_t kept = deadline;
    deadline = when;
    bool ready = awaitReady(POLLIN);
    deadline = kept;
    return ready;
}

int InputStream::fill() {
    if (position == fillLevel) {
        position = fillLevel = 0;
    } else if (position > 0) {
        // Keep what is unread at the front, so a refill always has room.
        std::memmove(buffer.get(), buffer.get() + position, fillLevel - position);
        fillLevel -= position;
        position = 0;
    }
    if (fillLevel == capacity) return 0;
    // Without a deadline the read itself waits.
    if (deadline != 0 && !awaitReady(POLLIN)) return -1;
    ssize_t n;
    do {
        n = ::read(descriptor, buffer.get() + fillLevel, capacity - fillLevel);
    } while (n < 0 && errno == EINTR);
    if (n > 0) fillLevel += static_cast<int>(n);
    return static_cast<int>(n);
}

int InputStream::refill() {
    try {
        return fill();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // A secure peer that closed its connection is an ordinary end of input.
        if (dynamic_cast<SecurePeerClosed*>(e)) return -1;
        guard.release();
        throw;
    }
}

int InputStream::read() {
    if (position == fillLevel && refill() <= 0) return -1;
    if (position == fillLevel) return -1;
    return static_cast<unsigned char>(buffer[position++]);
}

int InputStream::read(char* bytes, int offset, int length) {
    if (length <= 0) return 0;
    if (position == fillLevel && refill() <= 0) return -1;
    int n = fillLevel - position;
    if (n <= 0) return -1;
    if (n > length) n = length;
    std::memcpy(bytes + offset, buffer.get() + position, n);
    position += n;
    return n;
}

int InputStream::peek() {
    if (position == fillLevel && refill() <= 0) return -1;
    if (position == fillLevel) return -1;
    return static_cast<unsigned char>(buffer[position]);
}

bool InputStream::holdsLine(int size) const {
    int held = fillLevel - position;
    if (held >= size) return true;
    return std::memchr(buffer.get() + position, '\n', static_cast<size_t>(held)) != nullptr;
}

long long InputStream::skip(long long n) {
    long long skipped = 0;
    while (skipped < n) {
        if (position == fillLevel && refill() <= 0) break;
        long long chunk = fillLevel - position;
        if (chunk <= 0) break;
        if (chunk > n - skipped) chunk = n - skipped;
        position += static_cast<int>(chunk);
        skipped += chunk;
    }
    return skipped;
}

// The buffer is full: a newline right after it (or the "\n" of a "\r\n" whose "\r" was
// the last byte taken) ends this line, not an empty next one. Anything else stays unread.
void InputStream::takeLineEnd(bool afterReturn) {
    int next = peek();
    if (next == '\n') {
        position++;
    } else if (next == '\r' && !afterReturn) {
        position++;
        if (peek() == '\n') position++;
    }
}

char* InputStream::readLine(char* line, int size) {
    if (size <= 0) return nullptr;
    int stored = 0;
    bool sawByte = false;
    while (stored < size - 1) {
        int c = read();
        if (c < 0) break;
        sawByte = true;
        if (c == '\n') break;
        line[stored++] = static_cast<char>(c);
        if (stored == size - 1) takeLineEnd(line[stored - 1] == '\r');
    }
    line[stored] = '\0';
    return sawByte ? line : nullptr;
}
