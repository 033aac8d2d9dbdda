// The connection threads of the server port. The waiting room (net/WaitingRoom) accepts every
// connection and holds it without a thread until its opening is there; then a connection thread
// hands the socket to the web request handler, which answers HTTP or runs the command protocol
// on it, and closes the socket when that is done. A thread that ran a command session ends with
// it, so every command session has a thread (and with it a writer-slot identity) of its own; a
// thread that answered a web request waits a while for the next one. The threads are capped:
// command connections at `maxOpenConnections` plus waitingCommandThreads (the greetings waiting
// for a place), web requests at webThreads; what comes beyond waits in the room's line, without
// a thread, and is answered "busy" when its wait is over. The graceful close of an answered web
// request happens in the room, so no thread sits waiting for a peer's end.
// Untrusted input: everything the peer sends (read by the handler, not here). Errors that escape
// the handler are logged and end only this connection.
#pragma once

#include <string>

#include "foundation/Thread.h"

class ServerSocket;
class Socket;

class RIZedezuv : public Thread {
public:
    // Command connections beyond `maxOpenConnections` that may hold a thread while they wait
    // for a place (greeted, up to five seconds); more wait in the room's line.
    static constexpr int waitingCommandThreads = 8;
    // Threads that answer web requests at most (their requests are complete when they come).
    static constexpr int webThreads = 16;
    // How long a web thread with nothing to do waits for the next request before it ends.
    static constexpr int idleMilliseconds = 2000;

    enum class Role { command, web };

    // Serves socket (owned) in the given role.
    RIZedezuv(Socket* socket, Role role);
    // Closes and deletes the socket.
    ~RIZedezuv() override;

    void run() override;

    // Starts the waiting room on server, which lives as long as the process. False when its
    // thread could not be started (keepAccepting tries again).
    static bool startAccepting(ServerSocket& server);
    // Starts the waiting room when starting it failed before.
    static void keepAccepting();

private:
    // Serves the current socket and closes it; true when it was a command session.
    bool serveConnection();
    // The next web request handed to this thread, or null when none came in idleMilliseconds.
    Socket* nextWebRequest();
    // Gives socket back to the caller (a thread that could not be started).
    Socket* release();

    friend class ConnectionHost;

    Socket* socket;  // the connection being served, owned; null between requests
    Role role;
};
