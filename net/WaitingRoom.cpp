// The waiting room of the server port. Untrusted input: the first bytes of each connection
// (peeked at, at most peekBytes), what closed peers still send (read and dropped). Failures:
// a socket that fails is closed and reported to the host as gone; the room keeps running.
#include "net/WaitingRoom.h"

#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "net/BusyAnswer.h"
#include "net/Socket.h"
#include "net/SocketCloser.h"

namespace {
// What the events of the watch carry: a guest's descriptor, or one of these.
constexpr uint64_t wakeupKey = ~static_cast<uint64_t>(0);
constexpr uint64_t lingerTag = static_cast<uint64_t>(1) << 32;
constexpr int eventsPerWait = 64;

bool isBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

bool isWebMethod(const char* word, size_t length) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
        if (length == std::strlen(method) && strncasecmp(word, method, length) == 0) return true;
    }
    return false;
}

// True when a line of bytes[from..length) that ends at a '\n' is followed by an empty line.
bool headEnds(const char* bytes, size_t from, size_t length) {
    for (size_t i = from; i < length; i++) {
        if (bytes[i] != '\n') continue;
        size_t next = i + 1;
        if (next < length && bytes[next] == '\r') next++;
        if (next < length && bytes[next] == '\n') return true;
    }
    return false;
}

bool hasBytes(int descriptor) {
    char byte;
    return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool addWatch(int watch, int descriptor, uint32_t events, uint64_t key) {
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(watch, EPOLL_CTL_ADD, descriptor, &event) == 0;
}
}  // namespace

class WaitingRoom::RoomThread : public Thread {
public:
    explicit RoomThread(WaitingRoom& room) : room(room) {}
    void run() override {
        room.host.roomStarted(getNumber());
        room.run();
    }

private:
    WaitingRoom& room;
};

WaitingRoom::WaitingRoom(Host& host) : host(host) {}

WaitingRoom::~WaitingRoom() {
    if (watch >= 0) ::close(watch);
    if (wakeup >= 0) ::close(wakeup);
}

WaitingRoom::Arrived WaitingRoom::classify(const char* bytes, size_t length, bool full) {
    const char* lineEnd = static_cast<const char*>(std::memchr(bytes, '\n', length));
    size_t word = 0;
    while (word < length && !isBlankOrControl(bytes[word])) word++;
    // A first word cut off by the end of what has come may still grow into a web method.
    if (!lineEnd && !full && word == length) return Arrived::incomplete;
    if (!isWebMethod(bytes, word)) return lineEnd || full ? Arrived::command : Arrived::incomplete;
    size_t from = static_cast<size_t>(lineEnd ? lineEnd - bytes : length);
    if (full || headEnds(bytes, from, length)) return Arrived::web;
    return Arrived::incomplete;
}

bool WaitingRoom::start() {
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        if (started) return true;
    }
    openWatch();
    if (watch < 0) return false;
    RoomThread* thread = new RoomThread(*this);
    if (!Thread::start(thread)) {
        delete thread;
        return false;
    }
    std::lock_guard<std::mutex> guard(inboxLock);
    started = true;
    return true;
}

void WaitingRoom::openWatch() {
    if (watch >= 0) return;
    watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return;
    if (wakeup < 0) wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup >= 0 && addWatch(watch, wakeup, EPOLLIN, wakeupKey)) return;
    ::close(watch);
    watch = -1;
}

void WaitingRoom::wake() {
    if (wakeup < 0) return;
    uint64_t one = 1;
    ssize_t written = ::write(wakeup, &one, sizeof one);
    (void)written;  // a full counter has woken the room already
}

bool WaitingRoom::hold(Socket* socket) {
    return handIn(socket, false, Opening::command);
}

bool WaitingRoom::queue(Socket* socket, Opening opening) {
    return handIn(socket, true, opening);
}

bool WaitingRoom::handIn(Socket* socket, bool opened, Opening opening) {
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        if (!started) return false;
        inbox.push_back({socket, opened, opening});
    }
    wake();
    return true;
}

void WaitingRoom::takeInbox() {
    std::vector<Handed> taken;
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        taken.swap(inbox);
    }
    for (const Handed& handed : taken) {
        if (handed.opened)
            handOut(handed.socket, handed.opening);
        else
            welcome(handed.socket);
    }
}

void WaitingRoom::run() {
    struct epoll_event events[eventsPerWait];
    TimePoint nextTick = std::chrono::steady_clock::now();
    for (;;) {
        int ready = ::epoll_wait(watch, events, eventsPerWait, tickMilliseconds);
        for (int i = 0; i < ready; i++) {
            uint64_t key = events[i].data.u64;
            if (key == wakeupKey) {
                uint64_t count;
                ssize_t got = ::read(wakeup, &count, sizeof count);
                (void)got;  // nothing to read: another wake was taken with it
                takeInbox();
                offerLine();
            } else if (key & lingerTag) {
                lingerNews(static_cast<int>(key & ~lingerTag));
            } else {
                bool hungUp = events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
                look(static_cast<int>(key), hungUp);
            }
        }
        // Deadlines are seconds long: a look a few times a second is enough, however busy.
        TimePoint now = std::chrono::steady_clock::now();
        if (now < nextTick) continue;
        nextTick = now + std::chrono::milliseconds(tickMilliseconds);
        closeOverdue();
    }
}

void WaitingRoom::welcome(Socket* socket) {
    int descriptor = socket->getDescriptor();
    // The opening may have come since the accepting thread looked.
    Peek arrived = peek(descriptor, false);
    if (arrived == Peek::web || arrived == Peek::command) {
        handOut(socket, arrived == Peek::web ? Opening::web : Opening::command);
        return;
    }
    int limit = host.silenceLimitSeconds();
    Guest guest{socket, limit > 0 ? Clock::now() + limit : 0, limit, TimePoint(), false};
    // Edge-triggered: the bytes stay unread here, so a level-triggered watch would report them
    // again and again; each arrival is looked at once (and what came before the watch, once).
    if (arrived == Peek::gone || !addWatch(watch, descriptor, EPOLLIN | EPOLLRDHUP | EPOLLET,
                                           static_cast<uint64_t>(descriptor))) {
        host.ended(*socket, Ending::gone, 0);
        closeQuietly(socket);
        return;
    }
    guests.emplace(descriptor, guest);
}

WaitingRoom::Peek WaitingRoom::peek(int descriptor, bool hungUp) {
    char bytes[peekBytes];
    ssize_t length = ::recv(descriptor, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    // A peer that ended before its opening goes to the handler all the same, which reports the
    // connection that failed; one whose socket failed is only closed.
    if (length == 0) return Peek::command;
    if (length < 0 && errno != EAGAIN && errno != EINTR) return Peek::gone;
    if (length < 0) return Peek::incomplete;
    bool full = length >= peekBytes || hungUp;
    switch (classify(bytes, static_cast<size_t>(length), full)) {
        case Arrived::web:
            return Peek::web;
        case Arrived::command:
            return Peek::command;
        case Arrived::incomplete:
            break;
    }
    return Peek::incomplete;
}

void WaitingRoom::look(int descriptor, bool hungUp) {
    auto found = guests.find(descriptor);
    if (found == guests.end()) return;
    Peek arrived = peek(descriptor, hungUp);
    if (arrived == Peek::gone) {
        endGuest(descriptor, Ending::gone);
        return;
    }
    Guest& guest = found->second;
    if (arrived == Peek::incomplete) {
        // Bytes have come (an event without any is only a wake-up): the head's time runs.
        if (!guest.bytesCame && hasBytes(descriptor)) {
            guest.bytesCame = true;
            guest.headUntil =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(headMilliseconds);
        }
        return;
    }
    Socket* socket = guest.socket;
    unwatch(descriptor);
    guests.erase(found);
    handOut(socket, arrived == Peek::web ? Opening::web : Opening::command);
}

void WaitingRoom::handOut(Socket* socket, Opening opening) {
    // Those in line come first.
    if (line.empty() && host.serve(socket, opening)) return;
    TimePoint until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(queueMilliseconds);
    line.push_back({socket, opening, until});
    lineLength = static_cast<int>(line.size());
}

// Once an opening of one kind found no thread, the others of that kind behind it wait too.
void WaitingRoom::offerLine() {
    bool webFull = false, commandFull = false;
    for (auto waiting = line.begin(); waiting != line.end() && !(webFull && commandFull);) {
        bool& full = waiting->opening == Opening::web ? webFull : commandFull;
        if (!full && host.serve(waiting->socket, waiting->opening)) {
            waiting = line.erase(waiting);
            continue;
        }
        full = true;
        ++waiting;
    }
    lineLength = static_cast<int>(line.size());
}

void WaitingRoom::lingerNews(int descriptor) {
    auto found = lingering.find(descriptor);
    if (found == lingering.end()) return;
    if (SocketCloser::drainArrived(descriptor) == SocketCloser::Drain::pending) {
        found->second = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(SocketCloser::quietMilliseconds);
        return;
    }
    lingering.erase(found);
    unwatch(descriptor);
    ::close(descriptor);
}

void WaitingRoom::closeOverdue() {
    TimePoint now = std::chrono::steady_clock::now();
    time_t clock = Clock::now();
    std::vector<std::pair<int, Ending>> overdue;
    for (const auto& entry : guests) {
        const Guest& guest = entry.second;
        if (guest.silentUntil != 0 && clock >= guest.silentUntil)
            overdue.emplace_back(entry.first, Ending::silent);
        else if (guest.bytesCame && now >= guest.headUntil)
            overdue.emplace_back(entry.first, Ending::slowHead);
    }
    for (const auto& ending : overdue) endGuest(ending.first, ending.second);
    while (!line.empty() && line.front().until <= now) {
        Socket* socket = line.front().socket;
        line.pop_front();
        answerBusy(socket->getDescriptor(), "server busy, try again later");
        host.ended(*socket, Ending::busy, 0);
        closeQuietly(socket);
    }
    lineLength = static_cast<int>(line.size());
    offerLine();  // also the retry of a thread that could not be started
    for (auto entry = lingering.begin(); entry != lingering.end();) {
        if (entry->second > now) {
            ++entry;
            continue;
        }
        unwatch(entry->first);
        ::close(entry->first);
        entry = lingering.erase(entry);
    }
}

void WaitingRoom::endGuest(int descriptor, Ending why) {
    auto found = guests.find(descriptor);
    if (found == guests.end()) return;
    Socket* socket = found->second.socket;
    int limit = found->second.limitSeconds;
    guests.erase(found);
    unwatch(descriptor);
    if (why == Ending::silent) {
        char text[96];
        int length = std::snprintf(
            text, sizeof text, "ERR nothing received for %d seconds: connection closed\n", limit);
        ::send(descriptor, text, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    host.ended(*socket, why, limit);
    closeQuietly(socket);
}

// Without waiting for the peer: a peer that still sends gets its end when the room's lingering
// close gives up on it.
void WaitingRoom::closeQuietly(Socket* socket) {
    int descriptor = socket->handOverForClosing();
    delete socket;
    if (descriptor < 0) return;
    if (static_cast<int>(lingering.size()) < SocketCloser::maxLingering() &&
        SocketCloser::drainArrived(descriptor) == SocketCloser::Drain::pending &&
        addWatch(watch, descriptor, EPOLLIN | EPOLLRDHUP,
                 lingerTag | static_cast<uint64_t>(descriptor))) {
        lingering[descriptor] = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(SocketCloser::quietMilliseconds);
        return;
    }
    ::close(descriptor);
}

void WaitingRoom::unwatch(int descriptor) {
    ::epoll_ctl(watch, EPOLL_CTL_DEL, descriptor, nullptr);
}
