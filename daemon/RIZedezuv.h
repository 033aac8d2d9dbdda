// The connection threads of the server port. Each accepts a connection itself, from whichever
// of the port's listening sockets has one; when its opening
// (a command protocol's first line, a web request's whole head) is there, the thread hands the
// socket to the web request handler, which answers HTTP or runs the command protocol on it, and
// closes the socket when that is done. A connection whose opening has not come yet goes to the
// waiting room (net/WaitingRoom), which holds it without a thread and has a thread started for
// it once the opening is there. A thread that answered HTTP goes back to accepting, so a stream
// of web requests needs no new thread for each; a thread that ran a command session ends with
// it, so every command session has a thread (and with it a writer-slot identity) of its own.
// The threads that serve are capped: command connections at `maxOpenConnections` plus
// waitingCommandThreads (the greetings that wait for a place), web requests at webThreads; a
// connection beyond its cap waits in the room's line, without a thread, and is answered "busy"
// when its wait is over. One thread always waits for the next connection: the thread that takes
// the last waiting place starts another before it serves its own connection. The graceful close
// of an answered web request (draining what the peer still sends until it closes) happens in the
// thread's waits for the next connection, so no thread sits waiting for a peer's end.
// Untrusted input: everything the peer sends (read by the handler, not here). Errors that escape
// the handler are logged and end only this connection.
#pragma once

#include <chrono>
#include <vector>

#include "foundation/Thread.h"

class ServerContext;
class ServerSocket;
class Socket;

class RIZedezuv : public Thread {
public:
    // A waiting thread that gets no connection for this long ends, unless it is the only one
    // waiting; and at most this many wait at a time (more end at once). Every waiting thread
    // watches every listening socket of the port and accepts on one that has a connection
    // pending, whose lock the kernel then spins on: with 16 waiting threads instead of 256 the
    // web side answered about half as many requests again (busy threads start new waiting
    // ones, so no client waits).
    static constexpr int idleMilliseconds = 2000;
    static constexpr int maxWaitingThreads = 16;
    // Command connections beyond `maxOpenConnections` that may hold a thread while they wait
    // for a place (greeted, up to five seconds); more wait in the room's line.
    static constexpr int waitingCommandThreads = 8;
    // Threads serving web requests at once at most (their heads are complete when they come).
    static constexpr int webThreads = 32;

    enum class Opening { web, command };

    // Waits for connections to accept.
    RIZedezuv();
    // Serves socket (owned), whose place of the thread caps opening is taken, then accepts
    // further connections when it was a web request.
    RIZedezuv(Socket* socket, Opening opening);
    // Closes and deletes the socket.
    ~RIZedezuv() override;

    void run() override;

    // Starts the first thread that accepts on server, which lives as long as the process, as
    // does context: every connection is served in it. False when no thread could be started
    // (keepAccepting tries again).
    static bool startAccepting(ServerSocket& server, ServerContext& context);
    // Starts a waiting thread when none waits and none is busy with a connection that it
    // accepted as the last waiting one (that is, when starting one failed before).
    static void keepAccepting();

    // Values of waitDescriptor that are no descriptor.
    static constexpr int unopened = -1;
    static constexpr int unusable = -2;  // waits use poll() on the listening socket

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Wait { connection, timedOut, other };
    // A descriptor of an answered connection that waits for its peer's end.
    struct Lingering {
        int descriptor;
        TimePoint deadline;  // closed then unless the peer sends or closes first
    };

    // Waits for the next connection to serve; null when this thread is to end.
    Socket* acceptNext();
    // Serves accepted here when its opening is there and its cap has room; otherwise gives it
    // to the waiting room (false).
    bool servesHere(Socket* accepted);
    // Counts this thread as waiting again after a web answer; false when enough wait.
    bool joinWaiting();
    // Waits at most idleMilliseconds for a connection to accept, taking care of the lingering
    // descriptors on the way (their news, their deadlines).
    Wait waitForConnection();
    // Serves the current socket and closes it; true when it was a command session.
    bool serveConnection();
    // Takes a place of the connection budget for accepted; otherwise answers it "busy", closes
    // it (accepted becomes null) and returns false.
    bool admit(Socket*& accepted);
    // Takes the descriptor of an answered connection: closed at once when its peer is done,
    // else watched by this thread's waits until it is (the graceful close without a wait).
    void linger(int descriptor);
    // Adds it to this thread's waits; false when it cannot be watched.
    bool watchLingering(int descriptor);
    void lingerNews(int descriptor, TimePoint now);
    void closeOverdue(TimePoint now);
    // Before the thread ends: the graceful close of every lingering descriptor, waiting.
    void closeAllLingering();
    void unwatchAndClose(int descriptor);
    bool openWait();

    friend class ConnectionHost;

    Socket* socket;          // the connection being served, owned; null while waiting
    Opening opening;         // the cap whose place socket holds
    ServerContext& context;  // the server the connections belong to, not owned
    int waitDescriptor;  // this thread's epoll descriptor for the waits, owned, or a value above
    int readyListener = 0;  // the listening socket the last wait found a connection on
    std::vector<Lingering> lingering;
};
