// The thread of one accepted connection: it hands the socket to the web request handler, which
// answers HTTP or runs the command protocol on it, and closes the socket when that is done.
// Untrusted input: everything the peer sends (read by the handler, not here). Errors that escape
// the handler are logged and end only this connection.
#pragma once

#include "foundation/Thread.h"

class Socket;

class RIZedezuv : public Thread {
public:
    // Takes ownership of socket (which may be null).
    explicit RIZedezuv(Socket* socket);
    // Closes and deletes the socket.
    ~RIZedezuv() override;

    void run() override;

private:
    Socket* socket;  // the accepted connection, owned
};
