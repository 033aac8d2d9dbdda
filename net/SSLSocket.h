// A TLS server connection over an accepted socket, for the "TUKPS" command protocol. It speaks
// over the plain socket's descriptor: the handshake runs at construction, writes are encrypted
// here and reads go through its SSLInputStream. The plain socket keeps the descriptor and closes
// it; this object only ends the TLS session. Untrusted input: the peer's handshake and records
// (handled by OpenSSL). Failures at construction throw Exception: those of SSLContext, "SSL_new
// failed", "SSL_set_fd failed", "SSL_accept failed (" + result + ", " + error code + ")" and
// "SSL_accept failed (timeout)" when the handshake takes longer than handshakeTimeoutMs.
#pragma once

#include <mutex>

#include "net/Socket.h"

typedef struct ssl_st SSL;

class SSLSocket : public Socket {
public:
    static constexpr int handshakeTimeoutMs = 30 * 1000;

    // Switches the accepted connection `plain` (not owned; it must outlive this object) to TLS
    // as the server side. certificateFile: the preferred certificate file (see SSLContext), or
    // empty for the internal one.
    SSLSocket(Socket& plain, const String& certificateFile);
    // Sends the close notification (without waiting for the answer) and frees the connection
    // object; the descriptor is left to the plain socket, back in blocking mode.
    ~SSLSocket() override;

    // Encrypts and sends all bytes, waiting while the connection cannot take them. Returns the
    // number of bytes sent, less than length when the connection failed.
    int write(const char* bytes, int length) override;

private:
    void handshake();

    SSL* ssl;           // the connection object, owned
    std::mutex lock;    // every call of the library on ssl holds it: reads and writes may come
                        // from different threads of one connection
    int originalFlags;  // the descriptor's file status flags before the switch
};
