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
#include <cstdint>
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
constexpr int helpEvents = 16;  // little at a time: others wait for the lock meanwhile
// Beyond this many the caller's thread closes by itself: descriptors must not pile up when
// the closing thread falls behind.
constexpr int maxLingering = 512;
constexpr std::chrono::seconds sweepInterval(1);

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
// peer sends or closes first, and the number its watch carries: an event whose number is not
// the entry's belongs to an earlier connection that had the same descriptor.
struct Entry {
    Clock::time_point deadline;
    uint32_t generation;
};

struct Lingering {
    std::mutex lock;  // guards the fields, and every read and close of a lingering descriptor
    int epoll = -1;   // the closing thread's epoll descriptor; -1 while no thread runs
    uint32_t generations = 0;
    std::unordered_map<int, Entry> entries;
};

Lingering& lingeringState() {
    static Lingering* instance = new Lingering();  // never destroyed: the thread may outlive exit
    return *instance;
}

// Takes descriptor out of the watch before it is closed: a child process that was forked in
// the meantime may still hold a copy of it, and then the watch would stay and report the old
// connection under a number that accept may already have given to a new one.
void unwatchAndClose(int epoll, int descriptor) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    ::close(descriptor);
}

// Drains the descriptors of events; those whose peers are done leave the table and the watch
// and are put into done (at least count places) for the caller to close once it has let go of
// the lock (their numbers stay ours until then). Returns how many. Lock held.
int handleLocked(Lingering& l, const struct epoll_event* events, int count, Clock::time_point now,
                 int* done) {
    int finished = 0;
    for (int i = 0; i < count; i++) {
        int descriptor = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
        auto entry = l.entries.find(descriptor);
        if (entry == l.entries.end() || entry->second.generation != generation) continue;
        if (drainArrived(descriptor) == Drain::pending) {
            entry->second.deadline =
                now + std::chrono::milliseconds(SocketCloser::quietMilliseconds);
            continue;
        }
        l.entries.erase(entry);
        ::epoll_ctl(l.epoll, EPOLL_CTL_DEL, descriptor, nullptr);
        done[finished++] = descriptor;
    }
    return finished;
}

void closeAll(const int* descriptors, int count) {
    for (int i = 0; i < count; i++) ::close(descriptors[i]);
}

// Closes the descriptors whose peers stayed quiet too long. Lock held.
void closeOverdueLocked(Lingering& l, Clock::time_point now) {
    for (auto entry = l.entries.begin(); entry != l.entries.end();) {
        if (entry->second.deadline > now) {
            ++entry;
            continue;
        }
        unwatchAndClose(l.epoll, entry->first);
        entry = l.entries.erase(entry);
    }
}

class CloserThread : public Thread {
public:
    explicit CloserThread(int epoll) : epoll(epoll) {}
    void run() override;

private:
    int epoll;  // owned; closed (under the lock) when the thread ends
};

void CloserThread::run() {
    struct epoll_event events[eventsPerWait];
    int done[eventsPerWait];
    Clock::time_point idleSince = Clock::now();
    Clock::time_point nextSweep = idleSince + sweepInterval;
    Lingering& l = lingeringState();
    for (;;) {
        int ready = ::epoll_wait(epoll, events, eventsPerWait, 1000);
        Clock::time_point now = Clock::now();
        if (ready > 0) {
            std::unique_lock<std::mutex> guard(l.lock);
            int finished = handleLocked(l, events, ready, now, done);
            guard.unlock();
            closeAll(done, finished);
        }
        std::lock_guard<std::mutex> guard(l.lock);
        // The quiet ones are looked for once a second, not after every wake: under load the
        // table is long and the wakes are many.
        if (now >= nextSweep) {
            closeOverdueLocked(l, now);
            nextSweep = now + sweepInterval;
        }
        if (!l.entries.empty()) {
            idleSince = now;
            continue;
        }
        if (now - idleSince < std::chrono::milliseconds(idleMilliseconds)) continue;
        ::close(epoll);
        l.epoll = -1;
        return;
    }
}

// Leaves descriptor to the closing thread, starting it when none runs; false when that fails
// or the thread holds as many as it may already.
bool leaveToThread(int descriptor) {
    Lingering& l = lingeringState();
    std::lock_guard<std::mutex> guard(l.lock);
    if (static_cast<int>(l.entries.size()) >= maxLingering) return false;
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
    uint32_t generation = ++l.generations;
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(descriptor);
    if (::epoll_ctl(l.epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) return false;
    l.entries[descriptor] = Entry{
        Clock::now() + std::chrono::milliseconds(SocketCloser::quietMilliseconds), generation};
    return true;
}
}  // namespace

void SocketCloser::closeReady() {
    Lingering& l = lingeringState();
    std::unique_lock<std::mutex> guard(l.lock, std::try_to_lock);
    if (!guard.owns_lock() || l.epoll < 0 || l.entries.empty()) return;
    struct epoll_event events[helpEvents];
    int done[helpEvents];
    int ready = ::epoll_wait(l.epoll, events, helpEvents, 0);
    if (ready <= 0) return;
    int finished = handleLocked(l, events, ready, Clock::now(), done);
    guard.unlock();
    closeAll(done, finished);
}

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
    return static_cast<int>(l.entries.size());
}
