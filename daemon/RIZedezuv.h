// The connection threads of the server port. Each accepts a connection itself, hands the socket
// to the web request handler, which answers HTTP or runs the command protocol on it, and closes
// the socket when that is done. A thread that answered HTTP goes back to accepting, so a stream
// of web requests needs no new thread for each; a thread that ran a command session ends with
// it, so every command session has a thread (and with it a writer-slot identity) of its own.
// One thread always waits for the next connection: the thread that takes the last waiting
// place starts another before it serves its own connection.
// Untrusted input: everything the peer sends (read by the handler, not here). Errors that escape
// the handler are logged and end only this connection.
#pragma once

#include "foundation/Thread.h"

class ServerSocket;
class Socket;

class RIZedezuv : public Thread {
public:
    // A waiting thread that gets no connection for this long ends, unless it is the only one
    // waiting; and at most this many wait at a time (more end at once).
    static constexpr int idleMilliseconds = 2000;
    static constexpr int maxWaitingThreads = 256;

    // Serves socket (owned; may be null), then accepts further connections.
    explicit RIZedezuv(Socket* socket);
    // Closes and deletes the socket.
    ~RIZedezuv() override;

    void run() override;

    // Starts the first thread that accepts on server, which lives as long as the process.
    // False when no thread could be started (keepAccepting tries again).
    static bool startAccepting(ServerSocket& server);
    // Starts a waiting thread when none waits and none is busy with a connection that it
    // accepted as the last waiting one (that is, when starting one failed before).
    static void keepAccepting();

    // Values of waitDescriptor that are no descriptor.
    static constexpr int unopened = -1;
    static constexpr int unusable = -2;  // waits use poll() on the listening socket

private:
    // Waits for the next connection; null when this thread is to end.
    Socket* acceptNext();
    // Waits at most idleMilliseconds for a connection to accept; false when none came.
    bool waitForConnection();
    // Serves the current socket and closes it; true when it was a command session.
    bool serveConnection();

    Socket* socket;      // the connection being served, owned; null while waiting
    int waitDescriptor;  // this thread's epoll descriptor for the waits, owned, or a value above
};
