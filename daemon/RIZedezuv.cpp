// Connection threads: each serves connections the waiting room hands out through the web request
// handler.
// Untrusted input: the connection (read by HTTPServer). Failures: an exception escaping the
// handler is logged at level 1 ("Exception: ", "Catched: ") and the connection is closed; a
// failing accept is logged ("Exception: accept() failed on port ...") and retried after a pause,
// so a persistent failure (no descriptors left) cannot spin; a thread that cannot be started
// leaves its connection in the room's line, offered again a moment later.
#include "daemon/RIZedezuv.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "daemon/ConnectionBudget.h"
#include "daemon/Log.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "foundation/ServerCounters.h"
#include "net/BusyAnswer.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "net/SocketCloser.h"
#include "net/WaitingRoom.h"
#include "web/HTTPServer.h"

namespace {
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
}  // namespace

// The connection threads and their caps, the host of the waiting room.
class ConnectionHost : public WaitingRoom::Host {
public:
    bool admit(Socket*& accepted) override;
    bool serve(Socket* socket, WaitingRoom::Opening opening) override;
    void ended(Socket& socket, WaitingRoom::Ending why, int limitSeconds) override;
    int silenceLimitSeconds() override;
    void acceptFailed(const char* text) override;
    void roomStarted(int threadNumber) override;

    // A command thread is done.
    void commandEnded();
    // A web thread waits for its next request; null when none came in time (the thread ends).
    Socket* nextWebRequest();
    void webThreadEnded();

    WaitingRoom* room = nullptr;  // set once, before the room starts

private:
    bool startThread(Socket* socket, RIZedezuv::Role role);

    std::mutex lock;  // guards the fields below
    std::condition_variable webWork;
    std::deque<Socket*> webRequests;  // handed to idle web threads, owned until taken
    int idleWebThreads = 0;
    int webThreads = 0;
    int commandThreads = 0;
    int connectionNumber = 0;  // the last connection handed out
};

namespace {
ConnectionHost& theHost() {
    static ConnectionHost* host = new ConnectionHost();  // never destroyed: threads outlive exit
    return *host;
}
}  // namespace

// A connection beyond the budget is answered "busy" at once by the room, which then goes on
// accepting: a flood of connections can take neither threads nor the descriptors the writers'
// jobs need.
bool ConnectionHost::admit(Socket*& accepted) {
    std::string peer = accepted->getPeerAddress().cStr();
    int perPeer = theConfig().getActiveInt("maxConnectionsPerPeer");
    ConnectionBudget::Verdict verdict = theConnectionBudget().admit(peer, perPeer);
    if (verdict == ConnectionBudget::Verdict::admitted) return true;
    bool fromPeer = verdict == ConnectionBudget::Verdict::peerBusy;
    if (logsAcceptor(2))
        theLog().print(2, temp.append(fromPeer ? "too many connections from " : "server busy: ")
                              .append(peer.c_str())
                              .append(" refused"));
    answerBusy(accepted->getDescriptor(), fromPeer ? "too many connections from your address"
                                                   : "server busy, try again later");
    // Closed at once: a refused peer gets nobody to wait for its end.
    int descriptor = accepted->handOverForClosing();
    delete accepted;
    accepted = nullptr;
    if (descriptor >= 0) ::close(descriptor);
    return false;
}

bool ConnectionHost::serve(Socket* socket, WaitingRoom::Opening opening) {
    int number;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (opening == WaitingRoom::Opening::web) {
            if (idleWebThreads > static_cast<int>(webRequests.size())) {
                webRequests.push_back(socket);
                webWork.notify_one();
                return true;
            }
            if (webThreads >= RIZedezuv::webThreads) return false;
            webThreads++;
        } else {
            // The limit of the greeting's wait for a place, and the greetings that wait.
            int limit = theConfig().getActiveInt("maxOpenConnections");
            if (commandThreads >= std::max(limit, 0) + RIZedezuv::waitingCommandThreads)
                return false;
            commandThreads++;
        }
        number = ++connectionNumber;
    }
    RIZedezuv::Role role =
        opening == WaitingRoom::Opening::web ? RIZedezuv::Role::web : RIZedezuv::Role::command;
    if (startThread(socket, role)) {
        if (logsAcceptor(4))
            theLog().print(4, temp.append("Connection ").append(number).append(" accepted"));
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (role == RIZedezuv::Role::web)
            webThreads--;
        else
            commandThreads--;
    }
    theLog().print(1, temp.append("cannot start a thread for connection ").append(number));
    return false;
}

bool ConnectionHost::startThread(Socket* socket, RIZedezuv::Role role) {
    RIZedezuv* thread = new RIZedezuv(socket, role);
    if (Thread::start(thread)) return true;
    thread->release();
    delete thread;
    return false;
}

void ConnectionHost::ended(Socket& socket, WaitingRoom::Ending why, int limitSeconds) {
    const String& peer = socket.getPeerAddress();
    theConnectionBudget().release(peer.cStr());
    switch (why) {
        case WaitingRoom::Ending::gone:
            break;
        case WaitingRoom::Ending::silent:
            theLog().print(2, temp.append("client ")
                                  .append(peer)
                                  .append(" idle for ")
                                  .append(limitSeconds)
                                  .append(" seconds: connection closed"));
            break;
        case WaitingRoom::Ending::slowHead:
            theLog().print(1, temp.append("Exception: timeout while reading the request (from ")
                                  .append(peer)
                                  .append(")"));
            break;
        case WaitingRoom::Ending::busy:
            theCounters().connectionRefused();
            if (logsAcceptor(2))
                theLog().print(2, temp.append("server busy: ").append(peer).append(" refused"));
            break;
    }
}

int ConnectionHost::silenceLimitSeconds() {
    int seconds = theConfig().getActiveInt("idleTimeoutBeforeLogin");
    return seconds > 0 ? seconds : 0;
}

void ConnectionHost::acceptFailed(const char* text) {
    theLog().print(1, temp.append("Exception: ").append(text));
}

void ConnectionHost::roomStarted(int threadNumber) {
    Signals::rememberThreadNumber(threadNumber);
    if (logsAcceptor(5)) theLog().print(5, "waiting for request...");
}

void ConnectionHost::commandEnded() {
    {
        std::lock_guard<std::mutex> guard(lock);
        commandThreads--;
    }
    room->wake();
}

Socket* ConnectionHost::nextWebRequest() {
    std::unique_lock<std::mutex> guard(lock);
    idleWebThreads++;
    if (room->inLine() > 0) {  // a thread is free for those waiting
        guard.unlock();
        room->wake();
        guard.lock();
    }
    webWork.wait_for(guard, std::chrono::milliseconds(RIZedezuv::idleMilliseconds),
                     [this] { return !webRequests.empty(); });
    idleWebThreads--;
    if (webRequests.empty()) {
        webThreads--;
        return nullptr;
    }
    Socket* next = webRequests.front();
    webRequests.pop_front();
    return next;
}

void ConnectionHost::webThreadEnded() {
    {
        std::lock_guard<std::mutex> guard(lock);
        webThreads--;
    }
    room->wake();
}

RIZedezuv::RIZedezuv(Socket* socket, Role role) : socket(socket), role(role) {}

RIZedezuv::~RIZedezuv() {
    delete socket;
}

Socket* RIZedezuv::release() {
    Socket* given = socket;
    socket = nullptr;
    return given;
}

bool RIZedezuv::startAccepting(ServerSocket& server) {
    ConnectionHost& host = theHost();
    if (!host.room) {
        int error = server.makeNonBlocking();
        if (error != 0) theLog().print(1, temp.append("set O_NONBLOCK: errno = ").append(error));
        // Every client of this port speaks first (a request or the command protocol's opening
        // line): the room sees a connection when those bytes are there, not a moment earlier
        // only to wait for them. A client that stays silent is handed over after about a second
        // all the same, and waits in the room.
        server.deferAcceptUntilData(1);
        host.room = new WaitingRoom(server, host);  // lives as long as the process
    }
    return host.room->start();
}

void RIZedezuv::keepAccepting() {
    ConnectionHost& host = theHost();
    if (host.room) host.room->start();
}

void RIZedezuv::run() {
    Signals::rememberThreadNumber(getNumber());
    ConnectionHost& host = theHost();
    if (role == Role::command) {
        serveConnection();
        host.commandEnded();
        return;
    }
    for (;;) {
        // A web request that turned into a command session keeps this thread to itself.
        if (serveConnection()) {
            host.webThreadEnded();
            return;
        }
        socket = host.nextWebRequest();
        if (!socket) return;  // counted by nextWebRequest
    }
}

bool RIZedezuv::serveConnection() {
    HTTPServer server(socket);
    // A rejected request is logged with the peer it came from.
    String peer = socket->getPeerAddress();
    try {
        server.run();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(
            1,
            temp.append("Exception: ").append(e->text).append(" (from ").append(peer).append(")"));
    } catch (const char* text) {
        theLog().print(
            1, temp.append("Catched: ").append(text).append(" (from ").append(peer).append(")"));
    } catch (const std::exception& e) {
        // Not a thrown system error but a library one (allocation): still only this connection.
        theLog().print(
            1,
            temp.append("Exception: ").append(e.what()).append(" (from ").append(peer).append(")"));
    }
    bool command = server.spokeCommandProtocol();
    // The graceful close waits for the peer: for an answered web request the room does that,
    // and the thread is free for the next request at once.
    int answered = command ? -1 : socket->handOverForClosing();
    delete socket;
    socket = nullptr;
    theConnectionBudget().release(peer.cStr());
    if (answered >= 0 && !theHost().room->linger(answered)) SocketCloser::drainAndClose(answered);
    theLog().debug("threads", "terminated");
    return command;
}
