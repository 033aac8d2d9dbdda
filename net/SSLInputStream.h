// The command protocol's line input over a TLS connection: InputStream's buffer and readers,
// filled with decrypted bytes. The descriptor runs without blocking (so that a writer thread is
// never locked out by a read that waits); fill() waits for it itself. Untrusted input: the
// peer's decrypted bytes, only copied. A closed connection shows as the exception text "SSL
// connection error <code>", which the readers turn into end of input; another failure of the
// library throws "SSL_read error <code>".
#pragma once

#include <mutex>

#include "net/InputStream.h"

typedef struct ssl_st SSL;

class SSLInputStream : public InputStream {
public:
    static constexpr int bufferCapacity = 16384;

    // Reads through ssl (not owned) on descriptor; every call of the library holds lock, the
    // lock the connection's writes hold as well.
    SSLInputStream(SSL* ssl, int descriptor, std::mutex& lock);

    // Moves unread bytes to the front, then reads what the connection has: at least one byte,
    // waiting as long as it takes. Returns the number of bytes added; a result below 0 (the
    // system's error on the connection) is end of input for the caller. Throws as described.
    int fill() override;

private:
    // One read of the library into the free part of the buffer; result and error code.
    int readOnce(int& errorCode);
    // Decrypted bytes the library holds that no read has taken yet.
    int pending();

    SSL* ssl;          // the connection object, owned by the SSLSocket
    std::mutex& lock;  // serialises the calls of the library on ssl
};
