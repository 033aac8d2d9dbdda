// Connection threads: each accepts connections on the server port, one at a time, and serves
// them through the web request handler.
// Untrusted input: the connection (read by HTTPServer). Failures: an exception escaping the
// handler is logged at level 1 ("Exception: ", "Catched: ") and the connection is closed; a
// failing accept is logged ("Exception: accept() failed on port ...") and retried after a pause,
// so a persistent failure (no descriptors left) cannot spin.
#include "daemon/RIZedezuv.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "daemon/Log.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "net/SocketCloser.h"
#include "web/HTTPServer.h"

namespace {
constexpr int acceptFailurePauseMicroseconds = 100000;

// The accepting side, shared by all connection threads.
struct Accepting {
    std::mutex lock;  // guards the fields below
    ServerSocket* server = nullptr;
    int waiting = 0;           // threads in accept, or started to go there
    int connectionNumber = 0;  // the last connection accepted
};

Accepting& accepting() {
    static Accepting* instance = new Accepting();  // never destroyed: threads outlive exit
    return *instance;
}

// The epoll descriptor that waits for connections on listening, or RIZedezuv::unusable.
int openConnectionWait(int listening) {
    int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
    if (descriptor < 0) return RIZedezuv::unusable;
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (::epoll_ctl(descriptor, EPOLL_CTL_ADD, listening, &event) == 0) return descriptor;
    event.events = EPOLLIN;  // a system without exclusive waiters wakes them all
    if (::epoll_ctl(descriptor, EPOLL_CTL_ADD, listening, &event) == 0) return descriptor;
    ::close(descriptor);
    return RIZedezuv::unusable;
}

// The acceptor's lines of every connection ("waiting for request...", "Connection N
// accepted") are written when the log level takes them. Below that they would only go to the
// support excerpt, where a stream of web requests would push everything else out of it, and
// every connection would pay twice for the log's lock, which all connection threads share.
// The first "waiting for request..." always goes out: it ends the start-up part of the excerpt.
bool logsAcceptor(int level) {
    static std::atomic<bool> idleMarked(false);
    if (level <= theConfig().logLevel) return true;
    return level == 5 && !idleMarked.exchange(true);
}

// Counts a thread as waiting and starts it; false (and nothing counted) when it cannot start.
bool startWaitingThread() {
    Accepting& a = accepting();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        a.waiting++;
    }
    RIZedezuv* thread = new RIZedezuv(nullptr);
    if (Thread::start(thread)) return true;
    delete thread;
    int next;
    {
        std::lock_guard<std::mutex> guard(a.lock);
        a.waiting--;
        next = a.connectionNumber + 1;
    }
    theLog().print(1, temp.append("cannot start a thread for connection ").append(next));
    return false;
}
}  // namespace

RIZedezuv::RIZedezuv(Socket* socket) : socket(socket), waitDescriptor(unopened) {}

RIZedezuv::~RIZedezuv() {
    delete socket;
    if (waitDescriptor >= 0) ::close(waitDescriptor);
}

bool RIZedezuv::startAccepting(ServerSocket& server) {
    Accepting& a = accepting();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        a.server = &server;
    }
    int error = server.makeNonBlocking();
    if (error != 0) theLog().print(1, temp.append("set O_NONBLOCK: errno = ").append(error));
    // Every client of this port speaks first (a request or the command protocol's opening
    // line): a thread is woken when those bytes are there, not a moment earlier only to wait
    // for them. A client that stays silent is handed out after about a second all the same.
    server.deferAcceptUntilData(1);
    return startWaitingThread();
}

void RIZedezuv::keepAccepting() {
    Accepting& a = accepting();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        if (!a.server || a.waiting > 0) return;
    }
    startWaitingThread();
}

void RIZedezuv::run() {
    Signals::rememberThreadNumber(getNumber());
    if (socket && serveConnection()) return;
    for (;;) {
        socket = acceptNext();
        if (!socket || serveConnection()) return;
        Accepting& a = accepting();
        std::lock_guard<std::mutex> guard(a.lock);
        if (a.waiting >= maxWaitingThreads) return;
        a.waiting++;
    }
}

Socket* RIZedezuv::acceptNext() {
    Accepting& a = accepting();
    if (logsAcceptor(5)) theLog().print(5, "waiting for request...");
    for (;;) {
        Socket* accepted = nullptr;
        if (waitForConnection()) {
            try {
                accepted = a.server->acceptReady();
            } catch (Exception* e) {
                std::unique_ptr<Exception> guard(e);
                theLog().print(1, temp.append("Exception: ").append(e->text));
                usleep(acceptFailurePauseMicroseconds);
                continue;
            }
            if (!accepted) continue;  // another thread was quicker
        }
        int number;
        bool last;
        {
            std::lock_guard<std::mutex> guard(a.lock);
            if (!accepted) {
                if (a.waiting == 1) continue;  // the only waiting thread keeps waiting
                a.waiting--;
                return nullptr;
            }
            number = ++a.connectionNumber;
            last = --a.waiting == 0;
        }
        if (logsAcceptor(4))
            theLog().print(4, temp.append("Connection ").append(number).append(" accepted"));
        if (last) startWaitingThread();
        return accepted;
    }
}

// Every thread waits in an epoll descriptor of its own that watches the listening socket as an
// exclusive waiter: the system then wakes one waiting thread for a new connection, not all of
// them, and no thread holds the listening socket while it waits.
bool RIZedezuv::waitForConnection() {
    int listening = accepting().server->getDescriptor();
    if (waitDescriptor == unopened) waitDescriptor = openConnectionWait(listening);
    if (waitDescriptor >= 0) {
        struct epoll_event event;
        int ready = ::epoll_wait(waitDescriptor, &event, 1, idleMilliseconds);
        if (ready >= 0 || errno == EINTR) return ready != 0;
        ::close(waitDescriptor);
        waitDescriptor = unusable;
    }
    struct pollfd watch = {listening, POLLIN, 0};
    return ::poll(&watch, 1, idleMilliseconds) != 0;
}

bool RIZedezuv::serveConnection() {
    HTTPServer server(socket);
    try {
        server.run();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("Exception: ").append(e->text));
    } catch (const char* text) {
        theLog().print(1, temp.append("Catched: ").append(text));
    } catch (const std::exception& e) {
        // Not a thrown system error but a library one (allocation): still only this connection.
        theLog().print(1, temp.append("Exception: ").append(e.what()));
    }
    // The graceful close waits for the peer: an answered web request leaves that to the
    // closing thread, and this thread is free for the next connection at once.
    if (!server.spokeCommandProtocol()) socket->closeInBackground();
    delete socket;
    socket = nullptr;
    SocketCloser::closeReady();
    theLog().debug("threads", "terminated");
    return server.spokeCommandProtocol();
}
