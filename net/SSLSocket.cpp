// TLS server side of a command connection. Untrusted input: the peer's handshake and records,
// handled by OpenSSL; a handshake that does not finish within handshakeTimeoutMs ends the
// connection. Failures: see the header; a failed construction leaves the plain socket usable
// for nothing but its close.
#include "net/SSLSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/Exception.h"
#include "net/ReadyWait.h"
#include "net/SSLContext.h"
#include "net/SSLInputStream.h"

namespace {

// Waits until the descriptor is ready for the events the library asked for (or has failed);
// without limit for milliseconds < 0. False on time-out.
bool waitFor(int descriptor, int errorCode, int milliseconds) {
    short events = errorCode == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    struct pollfd watch = {descriptor, events, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// The sending half of the connection for the library: like its socket writer, but with
// MSG_NOSIGNAL, so a peer that has gone away gives an error return instead of SIGPIPE.
int sendWithoutSignal(BIO* bio, const char* data, int length) {
    int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

long controlSender(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createSender(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* senderMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "send");
        if (m) {
            BIO_meth_set_write(m, sendWithoutSignal);
            BIO_meth_set_ctrl(m, controlSender);
            BIO_meth_set_create(m, createSender);
        }
        return m;
    }();
    return method;
}

// Attaches the connection object to the descriptor: the library's socket reader, our sender.
bool attach(SSL* ssl, int descriptor) {
    const BIO_METHOD* method = senderMethod();
    if (!method) return false;
    BIO* reader = BIO_new_socket(descriptor, BIO_NOCLOSE);
    BIO* sender = BIO_new(method);
    if (!reader || !sender) {
        BIO_free(reader);
        BIO_free(sender);
        return false;
    }
    BIO_set_data(sender, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
    SSL_set_bio(ssl, reader, sender);  // the connection object owns both now
    return true;
}

bool wantsMore(int errorCode) {
    return errorCode == SSL_ERROR_WANT_READ || errorCode == SSL_ERROR_WANT_WRITE;
}

}  // namespace

SSLSocket::SSLSocket(Socket& plain, const String& certificateFile)
    : Socket(plain.getDescriptor(), nullptr), ssl(nullptr), originalFlags(-1) {
    SSLContext& context = SSLContext::obtain(certificateFile);
    ssl = SSL_new(context.handle());
    if (!ssl) throw new Exception("SSL_new failed");
    if (!attach(ssl, getDescriptor())) {
        SSL_free(ssl);
        ssl = nullptr;
        throw new Exception("SSL_set_fd failed");
    }
    // Reads wait in poll() outside the lock, so a writer thread is never held up by a reader.
    originalFlags = ::fcntl(getDescriptor(), F_GETFL);
    if (originalFlags >= 0) ::fcntl(getDescriptor(), F_SETFL, originalFlags | O_NONBLOCK);
    try {
        handshake();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        SSL_free(ssl);
        ssl = nullptr;
        if (originalFlags >= 0) ::fcntl(getDescriptor(), F_SETFL, originalFlags);
        throw guard.release();
    }
    setInputStream(new SSLInputStream(ssl, getDescriptor(), lock));
}

SSLSocket::~SSLSocket() {
    setInputStream(nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        ERR_clear_error();
        SSL_shutdown(ssl);  // one try: the peer's answer is not waited for
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    // The plain socket drains and closes the descriptor with blocking reads.
    if (originalFlags >= 0) ::fcntl(getDescriptor(), F_SETFL, originalFlags);
}

void SSLSocket::handshake() {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeTimeoutMs);
    for (;;) {
        ERR_clear_error();
        int result = SSL_accept(ssl);
        if (result == 1) return;
        int code = SSL_get_error(ssl, result);
        ERR_clear_error();
        if (!wantsMore(code)) {
            throw new Exception("SSL_accept failed (%d, %d)", result, code);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !waitFor(getDescriptor(), code, static_cast<int>(left))) {
            throw new Exception("SSL_accept failed (timeout)");
        }
    }
}

int SSLSocket::write(const char* bytes, int length) {
    if (writeFailed()) return 0;
    int sent = 0;
    time_t deadline = nextWriteDeadline();
    while (sent < length) {
        int n;
        int code;
        {
            std::lock_guard<std::mutex> guard(lock);
            ERR_clear_error();
            n = SSL_write(ssl, bytes + sent, length - sent);
            code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
            ERR_clear_error();
        }
        if (n > 0) {
            sent += n;
            deadline = nextWriteDeadline();
        } else if (!wantsMore(code) ||
                   !ReadyWait::until(getDescriptor(),
                                     code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) {
            break;
        }
    }
    if (sent < length) markWriteFailed();
    return sent;
}
