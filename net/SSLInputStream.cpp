// Decrypted input of a TLS command connection. Untrusted input: the peer's bytes (decrypted by
// OpenSSL), only copied into the buffer within its capacity. Failures: see the header.
#include "net/SSLInputStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstring>

#include "foundation/Exception.h"

SSLInputStream::SSLInputStream(SSL* ssl, int descriptor, std::mutex& lock)
    : InputStream(descriptor, bufferCapacity), ssl(ssl), lock(lock) {}

int SSLInputStream::readOnce(int& errorCode) {
    std::lock_guard<std::mutex> guard(lock);
    ERR_clear_error();
    int n = SSL_read(ssl, buffer.get() + fillLevel, capacity - fillLevel);
    errorCode = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
    return n;
}

int SSLInputStream::pending() {
    std::lock_guard<std::mutex> guard(lock);
    return SSL_pending(ssl);
}

int SSLInputStream::fill() {
    if (position == fillLevel) {
        position = fillLevel = 0;
    } else if (position > 0) {
        std::memmove(buffer.get(), buffer.get() + position, fillLevel - position);
        fillLevel -= position;
        position = 0;
    }
    if (fillLevel == capacity) return 0;
    for (;;) {
        int code;
        int n = readOnce(code);
        if (n > 0) {
            fillLevel += n;
            int added = n;
            // What the library has decrypted already never makes the descriptor readable, so
            // take it now while there is room: a waiting reader would not see it otherwise.
            while (fillLevel < capacity && pending() > 0) {
                int more = readOnce(code);
                if (more <= 0) break;
                fillLevel += more;
                added += more;
            }
            return added;
        }
        if (code == SSL_ERROR_WANT_READ) {
            if (!awaitReady(POLLIN)) return -1;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            if (!awaitReady(POLLOUT)) return -1;
        } else if (n == 0 || code == SSL_ERROR_ZERO_RETURN) {
            throw new SecurePeerClosed(code);
        } else if (code == SSL_ERROR_SYSCALL) {
            return n;
        } else {
            throw new ToolFailure("SSL_read error %d", code);
        }
    }
}
