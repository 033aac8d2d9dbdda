// Connection threads: each accepts connections on the server port, one at a time, and serves
// them through the web request handler; connections whose opening has not come, or that find
// their cap full, go to the waiting room.
// Untrusted input: the connection (read by HTTPServer). Failures: an exception escaping the
// handler is logged at level 1 ("Exception: ", "Catched: ") and the connection is closed; a
// failing accept is logged ("Exception: accept() failed on port ...") and retried after a pause,
// so a persistent failure (no descriptors left) cannot spin; a thread that cannot be started for
// a connection of the room leaves it in the room's line, offered again a moment later.
#include "daemon/RIZedezuv.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "daemon/ConnectionBudget.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ServerCounters.h"
#include "net/BusyAnswer.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "net/SocketCloser.h"
#include "net/WaitingRoom.h"
#include "protocol/ServerContext.h"
#include "web/HTTPServer.h"

namespace {
constexpr int acceptFailurePauseMicroseconds = 100000;

// The accepting side, shared by all connection threads. The counts are atomic, each one read
// and changed on its own: a lock around them would be taken several times by every connection.
struct Accepting {
    std::mutex lock;  // guards server, room and context while they are set
    ServerSocket* server = nullptr;
    std::atomic<int> waiting{0};           // threads in accept, or started to go there
    std::atomic<int> connectionNumber{0};  // the last connection accepted
    std::atomic<int> commandThreads{0};    // threads serving a command connection
    std::atomic<int> webThreads{0};        // threads serving a web request
    WaitingRoom* room = nullptr;           // set once, before the first thread starts
    ServerContext* context = nullptr;  // the daemon's: set once, before the first thread starts
};

Accepting& accepting() {
    static Accepting* instance = new Accepting();  // never destroyed: threads outlive exit
    return *instance;
}

// The server the connections are accepted for: its settings decide the limits of each one.
const ServerContext& acceptedFor() {
    return *accepting().context;
}

// What the listening sockets' events carry: listenerMark - the listener's number (lingering
// descriptors carry their number, far below).
constexpr uint64_t listenerMark = ~static_cast<uint64_t>(0);
constexpr int maxListeners = 1024;
constexpr int eventsPerWait = 32;
constexpr int lingerTickMilliseconds = 1000;  // how often lingering deadlines are looked at

// Lingering descriptors of all threads together.
std::atomic<int> lingeringCount(0);

bool isListenerEvent(uint64_t data) {
    return data > listenerMark - maxListeners;
}

// Adds the listening descriptor as an exclusive waiter, or as a plain one on a system without
// exclusive waiters (which then wakes them all).
bool watchListener(int wait, int listening, int listener) {
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = listenerMark - static_cast<uint64_t>(listener);
    if (::epoll_ctl(wait, EPOLL_CTL_ADD, listening, &event) == 0) return true;
    event.events = EPOLLIN;
    return ::epoll_ctl(wait, EPOLL_CTL_ADD, listening, &event) == 0;
}

// The epoll descriptor that waits for connections on every listening socket of server, or
// RIZedezuv::unusable.
int openConnectionWait(const ServerSocket& server) {
    int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
    if (descriptor < 0) return RIZedezuv::unusable;
    int listeners = std::min(server.listenerCount(), maxListeners);
    for (int listener = 0; listener < listeners; listener++) {
        if (!watchListener(descriptor, server.getDescriptor(listener), listener)) {
            ::close(descriptor);
            return RIZedezuv::unusable;
        }
    }
    return descriptor;
}

// Without epoll: a poll of every listening socket; the number of one that is ready, or -1.
int pollListeners(const ServerSocket& server, int milliseconds) {
    std::vector<struct pollfd> watch;
    for (int listener = 0; listener < std::min(server.listenerCount(), maxListeners); listener++)
        watch.push_back({server.getDescriptor(listener), POLLIN, 0});
    if (::poll(watch.data(), watch.size(), milliseconds) <= 0) return -1;
    for (size_t i = 0; i < watch.size(); i++) {
        if (watch[i].revents != 0) return static_cast<int>(i);
    }
    return -1;
}

// The acceptor's lines of every connection ("waiting for request...", "Connection N
// accepted") are written when the log level takes them. Below that they would only go to the
// support excerpt, where a stream of web requests would push everything else out of it, and
// every connection would pay twice for the log's lock, which all connection threads share.
// The first "waiting for request..." always goes out: it ends the start-up part of the excerpt.
bool logsAcceptor(int level) {
    static std::atomic<bool> idleMarked(false);
    // The cached level, not a snapshot: this runs several times for every connection.
    if (level <= acceptedFor().config().logLevel) return true;
    return level == 5 && !idleMarked.exchange(true);
}

// The count of serving threads of opening's cap.
std::atomic<int>& servingFor(Accepting& a, RIZedezuv::Opening opening) {
    return opening == RIZedezuv::Opening::web ? a.webThreads : a.commandThreads;
}

// Takes a place of the cap of opening; false when it is full.
bool takePlace(Accepting& a, RIZedezuv::Opening opening) {
    // Command connections: the places of the limit, and the greetings that wait for one.
    int cap = opening == RIZedezuv::Opening::web
                  ? RIZedezuv::webThreads
                  : std::max(a.context->settings()->number("maxOpenConnections"), 0) +
                        RIZedezuv::waitingCommandThreads;
    std::atomic<int>& serving = servingFor(a, opening);
    int now = serving.load();
    do {
        if (now >= cap) return false;
    } while (!serving.compare_exchange_weak(now, now + 1));
    return true;
}

// Gives the place back and lets the room offer its line again.
void leavePlace(RIZedezuv::Opening opening) {
    Accepting& a = accepting();
    servingFor(a, opening)--;
    if (a.room->inLine() > 0) a.room->wake();
}

// Closes a connection without waiting for its peer and gives its budget place back.
void dropConnection(Socket* socket) {
    theConnectionBudget().release(socket->getPeerAddress().cStr());
    int descriptor = socket->handOverForClosing();
    delete socket;
    if (descriptor >= 0) ::close(descriptor);
}

// Stops counting a waiting thread unless it is the only one; false when it is.
bool leaveWaiting(std::atomic<int>& waiting) {
    int now = waiting.load();
    do {
        if (now <= 1) return false;
    } while (!waiting.compare_exchange_weak(now, now - 1));
    return true;
}

// Counts a thread as waiting and starts it; false (and nothing counted) when it cannot start.
bool startWaitingThread() {
    Accepting& a = accepting();
    a.waiting++;
    RIZedezuv* thread = new RIZedezuv();
    if (Thread::start(thread)) return true;
    delete thread;
    a.waiting--;
    int next = a.connectionNumber.load() + 1;
    acceptedFor().log().print(1, temp.append("cannot start a thread for connection ").append(next));
    return false;
}
}  // namespace

// The waiting room's side: its connections are served in threads started for them.
class ConnectionHost : public WaitingRoom::Host {
public:
    bool serve(Socket* socket, WaitingRoom::Opening opening) override;
    void ended(Socket& socket, WaitingRoom::Ending why, int limitSeconds) override;
    int silenceLimitSeconds() override;
    void roomStarted(int threadNumber) override;
};

bool ConnectionHost::serve(Socket* socket, WaitingRoom::Opening kind) {
    RIZedezuv::Opening opening =
        kind == WaitingRoom::Opening::web ? RIZedezuv::Opening::web : RIZedezuv::Opening::command;
    Accepting& a = accepting();
    if (!takePlace(a, opening)) return false;
    int number = ++a.connectionNumber;
    RIZedezuv* thread = new RIZedezuv(socket, opening);
    if (Thread::start(thread)) {
        if (logsAcceptor(4))
            acceptedFor().log().print(
                4, temp.append("Connection ").append(number).append(" accepted"));
        return true;
    }
    thread->socket = nullptr;  // still the room's
    delete thread;
    servingFor(a, opening)--;
    acceptedFor().log().print(1,
                              temp.append("cannot start a thread for connection ").append(number));
    return false;
}

void ConnectionHost::ended(Socket& socket, WaitingRoom::Ending why, int limitSeconds) {
    const String& peer = socket.getPeerAddress();
    theConnectionBudget().release(peer.cStr());
    switch (why) {
        case WaitingRoom::Ending::gone:
            break;
        case WaitingRoom::Ending::silent:
            acceptedFor().log().print(2, temp.append("client ")
                                             .append(peer)
                                             .append(" idle for ")
                                             .append(limitSeconds)
                                             .append(" seconds: connection closed"));
            break;
        case WaitingRoom::Ending::slowHead:
            acceptedFor().log().print(
                1, temp.append("Exception: timeout while reading the request (from ")
                       .append(peer)
                       .append(")"));
            break;
        case WaitingRoom::Ending::busy:
            theCounters().connectionRefused();
            if (logsAcceptor(2))
                acceptedFor().log().print(
                    2, temp.append("server busy: ").append(peer).append(" refused"));
            break;
    }
}

int ConnectionHost::silenceLimitSeconds() {
    int seconds = acceptedFor().settings()->number("idleTimeoutBeforeLogin");
    return seconds > 0 ? seconds : 0;
}

void ConnectionHost::roomStarted(int threadNumber) {
    Signals::rememberThreadNumber(threadNumber);
}

RIZedezuv::RIZedezuv()
    : socket(nullptr),
      opening(Opening::web),
      context(*accepting().context),
      waitDescriptor(unopened) {}

RIZedezuv::RIZedezuv(Socket* socket, Opening opening)
    : socket(socket), opening(opening), context(*accepting().context), waitDescriptor(unopened) {}

RIZedezuv::~RIZedezuv() {
    delete socket;
    if (waitDescriptor >= 0) ::close(waitDescriptor);
}

bool RIZedezuv::startAccepting(ServerSocket& server, ServerContext& context) {
    Accepting& a = accepting();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        a.server = &server;
        a.context = &context;
        static ConnectionHost* host = new ConnectionHost();  // lives as long as the process
        if (!a.room) a.room = new WaitingRoom(*host);
    }
    // Without its room a connection waits in its thread, as it must then.
    if (!a.room->start()) acceptedFor().log().print(1, "cannot start the waiting room");
    int error = server.makeNonBlocking();
    if (error != 0)
        acceptedFor().log().print(1, temp.append("set O_NONBLOCK: errno = ").append(error));
    // Every client of this port speaks first (a request or the command protocol's opening
    // line): a thread is woken when those bytes are there, not a moment earlier only to wait
    // for them. A client that stays silent is handed out after about a second all the same, and
    // waits in the room.
    server.deferAcceptUntilData(1);
    return startWaitingThread();
}

void RIZedezuv::keepAccepting() {
    Accepting& a = accepting();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        if (!a.server) return;
    }
    a.room->start();
    if (a.waiting.load() > 0) return;
    startWaitingThread();
}

void RIZedezuv::run() {
    Signals::rememberThreadNumber(getNumber());
    // A thread started for a connection of the room serves it first.
    bool more = !socket || (!serveConnection() && joinWaiting());
    while (more) {
        socket = acceptNext();
        more = socket && !serveConnection() && joinWaiting();
    }
    closeAllLingering();
}

bool RIZedezuv::joinWaiting() {
    Accepting& a = accepting();
    int now = a.waiting.load();
    do {
        if (now >= maxWaitingThreads) return false;
    } while (!a.waiting.compare_exchange_weak(now, now + 1));
    return true;
}

Socket* RIZedezuv::acceptNext() {
    Accepting& a = accepting();
    if (logsAcceptor(5)) acceptedFor().log().print(5, "waiting for request...");
    for (;;) {
        Socket* accepted = nullptr;
        Wait waited = waitForConnection();
        if (waited == Wait::other) continue;
        if (waited == Wait::connection) {
            try {
                accepted = a.server->acceptReady(readyListener);
            } catch (Exception* e) {
                std::unique_ptr<Exception> guard(e);
                acceptedFor().log().print(1, temp.append("Exception: ").append(e->text));
                usleep(acceptFailurePauseMicroseconds);
                continue;
            }
            if (!accepted) continue;  // another thread was quicker
            if (!admit(accepted) || !servesHere(accepted)) continue;
        }
        if (!accepted) {
            // The only waiting thread keeps waiting, and so does one with lingering ends.
            if (!lingering.empty() || !leaveWaiting(a.waiting)) continue;
            return nullptr;
        }
        int number = ++a.connectionNumber;
        bool last = --a.waiting == 0;
        if (logsAcceptor(4))
            acceptedFor().log().print(
                4, temp.append("Connection ").append(number).append(" accepted"));
        if (last) startWaitingThread();
        return accepted;
    }
}

// A connection beyond the budget is answered "busy" at once by the accepting thread, which then
// goes on waiting: a flood of connections can neither start threads without end nor take the
// descriptors the writers' jobs need.
bool RIZedezuv::admit(Socket*& accepted) {
    std::string peer = accepted->getPeerAddress().cStr();
    int perPeer = acceptedFor().settings()->number("maxConnectionsPerPeer");
    ConnectionBudget::Verdict verdict = theConnectionBudget().admit(peer, perPeer);
    if (verdict == ConnectionBudget::Verdict::admitted) return true;
    bool fromPeer = verdict == ConnectionBudget::Verdict::peerBusy;
    if (logsAcceptor(2))
        acceptedFor().log().print(
            2, temp.append(fromPeer ? "too many connections from " : "server busy: ")
                   .append(peer.c_str())
                   .append(" refused"));
    answerBusy(accepted->getDescriptor(), fromPeer ? "too many connections from your address"
                                                   : "server busy, try again later");
    // Closed at once: a refused peer gets no thread to wait for its end.
    int descriptor = accepted->handOverForClosing();
    delete accepted;
    accepted = nullptr;
    if (descriptor >= 0) ::close(descriptor);
    return false;
}

// A connection waits for its opening, or for a place of its cap, without this thread: the thread
// goes on accepting. A room that could not be started leaves it here, served as it comes.
bool RIZedezuv::servesHere(Socket* accepted) {
    Accepting& a = accepting();
    WaitingRoom::Peek arrived = WaitingRoom::peek(accepted->getDescriptor(), false);
    if (arrived == WaitingRoom::Peek::gone) {
        dropConnection(accepted);
        return false;
    }
    if (arrived == WaitingRoom::Peek::incomplete) {
        if (a.room->hold(accepted)) return false;
        arrived = WaitingRoom::Peek::command;
    }
    opening = arrived == WaitingRoom::Peek::web ? Opening::web : Opening::command;
    if (takePlace(a, opening)) return true;
    WaitingRoom::Opening kind =
        opening == Opening::web ? WaitingRoom::Opening::web : WaitingRoom::Opening::command;
    if (a.room->queue(accepted, kind)) return false;
    servingFor(a, opening)++;  // no room: served beyond the cap
    return true;
}

// Every thread waits in an epoll descriptor of its own that watches the listening socket as an
// exclusive waiter: the system then wakes one waiting thread for a new connection, not all of
// them, and no thread holds the listening socket while it waits. The same descriptor watches
// this thread's lingering descriptors.
bool RIZedezuv::openWait() {
    if (waitDescriptor == unopened) waitDescriptor = openConnectionWait(*accepting().server);
    return waitDescriptor >= 0;
}

RIZedezuv::Wait RIZedezuv::waitForConnection() {
    if (!openWait()) {
        readyListener = pollListeners(*accepting().server, idleMilliseconds);
        if (readyListener >= 0) return Wait::connection;
        readyListener = 0;
        return Wait::timedOut;
    }
    struct epoll_event events[eventsPerWait];
    int timeout = lingering.empty() ? idleMilliseconds : lingerTickMilliseconds;
    int ready = ::epoll_wait(waitDescriptor, events, eventsPerWait, timeout);
    if (ready < 0 && errno != EINTR) {
        closeAllLingering();  // before the descriptor that watches them goes
        ::close(waitDescriptor);
        waitDescriptor = unusable;
        return Wait::other;
    }
    TimePoint now = std::chrono::steady_clock::now();
    bool connection = false;
    for (int i = 0; i < ready; i++) {
        if (isListenerEvent(events[i].data.u64)) {
            // Of several ready listeners one is taken; the others are reported again by the
            // next wait while their connections are pending.
            if (!connection) readyListener = static_cast<int>(listenerMark - events[i].data.u64);
            connection = true;
        } else {
            lingerNews(static_cast<int>(events[i].data.u64), now);
        }
    }
    if (!lingering.empty()) closeOverdue(now);
    if (connection) return Wait::connection;
    return ready == 0 && timeout == idleMilliseconds ? Wait::timedOut : Wait::other;
}

void RIZedezuv::linger(int descriptor) {
    SocketCloser::Drain drained = SocketCloser::drainArrived(descriptor);
    if (drained == SocketCloser::Drain::ended) {
        ::close(descriptor);
        return;
    }
    if (drained == SocketCloser::Drain::pending && watchLingering(descriptor)) return;
    SocketCloser::drainAndClose(descriptor);
}

bool RIZedezuv::watchLingering(int descriptor) {
    if (!openWait()) return false;
    if (lingeringCount.fetch_add(1) >= SocketCloser::maxLingering()) {
        lingeringCount--;  // too many linger already: this one is closed in one go
        return false;
    }
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<uint64_t>(descriptor);
    if (::epoll_ctl(waitDescriptor, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        lingeringCount--;
        return false;
    }
    TimePoint deadline = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(SocketCloser::quietMilliseconds);
    lingering.push_back({descriptor, deadline});
    return true;
}

// Takes it out of the watch before it is closed: a child process forked in the meantime may
// hold a copy, and the watch would then stay and report the old connection under a number
// that accept may already have given to a new one.
void RIZedezuv::unwatchAndClose(int descriptor) {
    ::epoll_ctl(waitDescriptor, EPOLL_CTL_DEL, descriptor, nullptr);
    ::close(descriptor);
    lingeringCount--;
}

void RIZedezuv::lingerNews(int descriptor, TimePoint now) {
    for (size_t i = 0; i < lingering.size(); i++) {
        if (lingering[i].descriptor != descriptor) continue;
        if (SocketCloser::drainArrived(descriptor) == SocketCloser::Drain::pending) {
            lingering[i].deadline =
                now + std::chrono::milliseconds(SocketCloser::quietMilliseconds);
            return;
        }
        unwatchAndClose(descriptor);
        lingering[i] = lingering.back();
        lingering.pop_back();
        return;
    }
}

void RIZedezuv::closeOverdue(TimePoint now) {
    for (size_t i = 0; i < lingering.size();) {
        if (lingering[i].deadline > now) {
            i++;
            continue;
        }
        unwatchAndClose(lingering[i].descriptor);
        lingering[i] = lingering.back();
        lingering.pop_back();
    }
}

void RIZedezuv::closeAllLingering() {
    for (const Lingering& waiting : lingering) {
        ::epoll_ctl(waitDescriptor, EPOLL_CTL_DEL, waiting.descriptor, nullptr);
        SocketCloser::drainAndClose(waiting.descriptor);
        lingeringCount--;
    }
    lingering.clear();
}

bool RIZedezuv::serveConnection() {
    HTTPServer server(socket, context);
    // A rejected request is logged with the peer it came from.
    String peer = socket->getPeerAddress();
    try {
        server.run();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        context.log().print(
            1,
            temp.append("Exception: ").append(e->text).append(" (from ").append(peer).append(")"));
    } catch (const char* text) {
        context.log().print(
            1, temp.append("Catched: ").append(text).append(" (from ").append(peer).append(")"));
    } catch (const std::exception& e) {
        // Not a thrown system error but a library one (allocation): still only this connection.
        context.log().print(
            1,
            temp.append("Exception: ").append(e.what()).append(" (from ").append(peer).append(")"));
    }
    // The graceful close waits for the peer: for an answered web request this thread's waits
    // do that, and the thread is free for the next connection at once.
    int answered = server.spokeCommandProtocol() ? -1 : socket->handOverForClosing();
    delete socket;
    socket = nullptr;
    theConnectionBudget().release(peer.cStr());
    leavePlace(opening);
    if (answered >= 0) linger(answered);
    context.log().debug("threads", "terminated");
    return server.spokeCommandProtocol();
}
