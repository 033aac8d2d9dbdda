// Draining and closing answered connections. Untrusted input: what the peers still send, read
// in blocks and discarded.
#include "net/SocketCloser.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int drainBlock = 4096;
constexpr int readsPerTurn = 16;  // a peer that keeps sending must not hold up the others

// Poll reports a hang-up or error even though only POLLIN is asked for, so true can also mean that
// the next read will find the end.
bool waitReadable(int descriptor, int milliseconds) {
    struct pollfd watch = {descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}
}  // namespace

int SocketCloser::maxLingering() {
    static const int limit = [] {
        struct rlimit files;
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 256;
        // A soft limit of 1024 gives 256; 65536 gives 16384, cut to 4096.
        return static_cast<int>(std::min<rlim_t>(files.rlim_cur / 4, 4096));
    }();
    return limit;
}

SocketCloser::Drain SocketCloser::drainArrived(int descriptor) {
    char discard[drainBlock];
    for (int i = 0; i < readsPerTurn; i++) {
        ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return Drain::ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::pending;
        return errno == ENOTSOCK ? Drain::notSocket : Drain::ended;
    }
    // After 16 blocks, at most 64 KiB, bytes may still be unread; WaitingRoom's lingering watch is
    // level-triggered, so epoll reports them again.
    return Drain::pending;
}

void SocketCloser::drainAndClose(int descriptor) {
    char discard[drainBlock];
    for (;;) {
        ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
        // recv fails this way on every round for such a descriptor. read has no MSG_DONTWAIT, so
        // the poll must come first or a quiet peer could block the thread past the limit.
        if (n < 0 && errno == ENOTSOCK) {
            // Not a socket: wait, then read as usual.
            if (!waitReadable(descriptor, quietMilliseconds)) break;
            n = ::read(descriptor, discard, sizeof discard);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReadable(descriptor, quietMilliseconds)) break;
            continue;
        }
        // Zero is the peer's end; a negative count here is an error that waiting cannot cure. Both
        // lead to the close.
        if (n <= 0) break;
    }
    ::close(descriptor);
}
