// The closing thread of answered connections. Untrusted input: what the peers still send, read
// in blocks and discarded. A failure to make the thread or its epoll descriptor leaves the
// close to the caller; a descriptor is never dropped without being closed.
#include "net/SocketCloser.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "foundation/Thread.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int drainBlock = 4096;
constexpr int readsPerTurn = 16;  // a peer that keeps sending must not hold up the others
constexpr int idleMilliseconds = 2000;
constexpr int eventsPerWait = 64;

enum class Drain { ended, pending, notSocket };

// Reads what the peer has sent without waiting: ended when the peer closed or failed.
Drain drainArrived(int descriptor) {
    char discard[drainBlock];
    for (int i = 0; i < readsPerTurn; i++) {
        ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return Drain::ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::pending;
        return errno == ENOTSOCK ? Drain::notSocket : Drain::ended;
    }
    return Drain::pending;
}

bool waitReadable(int descriptor, int milliseconds) {
    struct pollfd watch = {descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// The descriptors left to the closing thread, each with the time it is closed at unless its
// peer sends or closes first.
struct Lingering {
    std::mutex lock;  // guards all fields
    int epoll = -1;   // the closing thread's epoll descriptor; -1 while no thread runs
    std::unordered_map<int, Clock::time_point> deadlines;
};

Lingering& lingeringState() {
    static Lingering* instance = new Lingering();  // never destroyed: the thread may outlive exit
    return *instance;
}

class CloserThread : public Thread {
public:
    explicit CloserThread(int epoll) : epoll(epoll) {}
    void run() override;

private:
    // Closes the descriptors whose peers stayed quiet too long; true when none is left.
    bool closeOverdue(Clock::time_point now);
    void take(int descriptor, Clock::time_point now);

    int epoll;
};

// Takes descriptor out of the watch before it is closed: a child process that was forked in
// the meantime may still hold a copy of it, and then the watch would stay and report the old
// connection under a number that accept may already have given to a new one.
void unwatchAndClose(int epoll, int descriptor) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    ::close(descriptor);
}

void closeNow(int epoll, int descriptor) {
    {
        // Forgotten before it is closed: once closed, its number may come back from accept.
        Lingering& l = lingeringState();
        std::lock_guard<std::mutex> guard(l.lock);
        l.deadlines.erase(descriptor);
    }
    unwatchAndClose(epoll, descriptor);
}

void CloserThread::take(int descriptor, Clock::time_point now) {
    if (drainArrived(descriptor) != Drain::pending) {
        closeNow(epoll, descriptor);
        return;
    }
    Lingering& l = lingeringState();
    std::lock_guard<std::mutex> guard(l.lock);
    auto entry = l.deadlines.find(descriptor);
    if (entry != l.deadlines.end())
        entry->second = now + std::chrono::milliseconds(SocketCloser::quietMilliseconds);
}

bool CloserThread::closeOverdue(Clock::time_point now) {
    Lingering& l = lingeringState();
    std::unique_lock<std::mutex> guard(l.lock);
    for (auto entry = l.deadlines.begin(); entry != l.deadlines.end();) {
        if (entry->second > now) {
            ++entry;
            continue;
        }
        unwatchAndClose(epoll, entry->first);  // under the lock: its number stays ours till then
        entry = l.deadlines.erase(entry);
    }
    return l.deadlines.empty();
}

void CloserThread::run() {
    struct epoll_event events[eventsPerWait];
    Clock::time_point idleSince = Clock::now();
    for (;;) {
        int ready = ::epoll_wait(epoll, events, eventsPerWait, 1000);
        Clock::time_point now = Clock::now();
        for (int i = 0; i < ready; i++) take(events[i].data.fd, now);
        if (!closeOverdue(now)) {
            idleSince = now;
            continue;
        }
        if (now - idleSince < std::chrono::milliseconds(idleMilliseconds)) continue;
        Lingering& l = lingeringState();
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.deadlines.empty()) continue;  // one came in the meantime
        ::close(epoll);
        l.epoll = -1;
        return;
    }
}

// Leaves descriptor to the closing thread, starting it when none runs; false when that fails.
bool leaveToThread(int descriptor) {
    Lingering& l = lingeringState();
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.epoll < 0) {
        int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) return false;
        CloserThread* thread = new CloserThread(epoll);
        if (!Thread::start(thread)) {
            delete thread;
            ::close(epoll);
            return false;
        }
        l.epoll = epoll;
    }
    l.deadlines[descriptor] =
        Clock::now() + std::chrono::milliseconds(SocketCloser::quietMilliseconds);
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = descriptor;
    if (::epoll_ctl(l.epoll, EPOLL_CTL_ADD, descriptor, &event) == 0) return true;
    l.deadlines.erase(descriptor);
    return false;
}
}  // namespace

void SocketCloser::close(int descriptor) {
    Drain drained = drainArrived(descriptor);
    if (drained == Drain::ended) {
        ::close(descriptor);
    } else if (drained == Drain::notSocket || !leaveToThread(descriptor)) {
        drainAndClose(descriptor);
    }
}

void SocketCloser::drainAndClose(int descriptor) {
    char discard[drainBlock];
    for (;;) {
        ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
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
        if (n <= 0) break;
    }
    ::close(descriptor);
}

int SocketCloser::lingering() {
    Lingering& l = lingeringState();
    std::lock_guard<std::mutex> guard(l.lock);
    return static_cast<int>(l.deadlines.size());
}
