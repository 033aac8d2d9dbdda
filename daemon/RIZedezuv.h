// The thread of an accepted connection: it hands the socket to the web request handler, which
// answers HTTP or runs the command protocol on it, and closes the socket when that is done.
// A thread that answered HTTP then waits a short while for the next connection instead of
// ending, so a stream of web requests does not pay for a new thread each; a thread that ran a
// command session always ends with it, so every command session has a thread (and with it a
// writer-slot identity) of its own.
// Untrusted input: everything the peer sends (read by the handler, not here). Errors that escape
// the handler are logged and end only this connection.
#pragma once

#include "foundation/Thread.h"

class Socket;

class RIZedezuv : public Thread {
public:
    // How long a thread that answered HTTP waits for the next connection before it ends, and
    // how many may wait at the same time (more end at once).
    static constexpr int idleMilliseconds = 2000;
    static constexpr int maxIdleThreads = 64;

    // Takes ownership of socket (which may be null).
    explicit RIZedezuv(Socket* socket);
    // Closes and deletes the socket.
    ~RIZedezuv() override;

    void run() override;

    // Gives the accepted connection (owned from here on) to a waiting connection thread, or
    // starts a new one for it. False when no thread could be started; the socket is then
    // closed.
    static bool serve(Socket* socket);

private:
    // Serves the current socket and closes it; true when it was a command session.
    bool serveConnection();
    // Waits to be given the next connection; false when none came in time or enough threads
    // wait already.
    bool waitForConnection();

    Socket* socket;  // the accepted connection, owned; null while waiting
};
