// The connection to the server (see Connection.h). Untrusted input: every byte from the
// network. A line longer than 64 KB is handed out in pieces; a server that stops answering
// ends a wait with Timeout, never a hang.
#include "client/Connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tukp {

namespace {

const size_t maxLine = 65536;

std::string tlsErrorText() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "TLS handshake failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first) freeaddrinfo(first);
    }
};

}  // namespace

Connection::Connection(const ConnectionOptions& options) {
    try {
        openSocket(options);
        // The first line chooses the protocol; for TLS the handshake follows it.
        sendLine(options.tls ? "TUKPS" : "TUKP");
        if (options.tls) startTls(options);
    } catch (...) {
        // No destructor runs for a half-built connection: give back what it holds.
        release();
        throw;
    }
}

Connection::~Connection() {
    release();
}

void Connection::release() {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (context) SSL_CTX_free(context);
    context = nullptr;
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

void Connection::openSocket(const ConnectionOptions& options) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    std::string port = std::to_string(options.port);
    int status = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &addresses.first);
    if (status != 0) {
        throw ConnectionError("cannot resolve " + options.host + ": " + gai_strerror(status));
    }
    std::string lastError = "no address";
    for (addrinfo* address = addresses.first; address; address = address->ai_next) {
        int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            // Commands are small writes answered at once: never hold one back for an ACK.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            descriptor = fd;
            return;
        }
        lastError = std::strerror(errno);
        ::close(fd);
    }
    throw ConnectionError("cannot connect to " + options.host + ":" + port + ": " + lastError);
}

// The server answers "TUKPS" with one plain line: "SSL: JRE" or "SSL: internal" before its
// handshake, "SSL: not available" when it speaks only in the clear. That line is read byte by
// byte so that nothing of the handshake is taken from the socket.
std::string Connection::readPlainLine() {
    std::string line;
    for (;;) {
        pollfd wait = {descriptor, POLLIN, 0};
        if (::poll(&wait, 1, 30000) <= 0) throw ConnectionError("the server does not answer TUKPS");
        char c;
        if (readSome(&c, 1) != 1) throw ConnectionError("the server closed the connection");
        if (c == '\n') return line;
        if (line.size() > 1024) throw ConnectionError("the server does not speak TUKPS");
        line += c;
    }
}

void Connection::startTls(const ConnectionOptions& options) {
    std::string answer = readPlainLine();
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    if (answer == "SSL: not available") {
        // Going on in the clear would send the password unprotected.
        throw ConnectionError("the server does not offer TLS");
    }
    if (answer.compare(0, 5, "SSL: ") != 0) {
        throw ConnectionError("unexpected answer to TUKPS: " + answer.substr(0, 80));
    }
    context = SSL_CTX_new(TLS_client_method());
    if (!context) throw ConnectionError(tlsErrorText());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (!options.insecure) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        bool loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                             : SSL_CTX_load_verify_locations(
                                                   context, options.caFile.c_str(), nullptr) == 1;
        if (!loaded) throw ConnectionError("cannot load trusted certificates " + options.caFile);
    }
    ssl = SSL_new(context);
    if (!ssl) throw ConnectionError(tlsErrorText());
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    // A name is checked against the certificate's names; an address literal against its
    // addresses (and is not sent as a server name).
    in6_addr address;
    bool literal = inet_pton(AF_INET, options.host.c_str(), &address) == 1 ||
                   inet_pton(AF_INET6, options.host.c_str(), &address) == 1;
    if (!literal) SSL_set_tlsext_host_name(ssl, options.host.c_str());
    if (!options.insecure) {
        bool set =
            literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str()) == 1
                    : SSL_set1_host(ssl, options.host.c_str()) == 1;
        if (!set) throw ConnectionError("cannot check the certificate for " + options.host);
    }
    SSL_set_fd(ssl, descriptor);
    if (SSL_connect(ssl) != 1) {
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            throw ConnectionError(std::string("server certificate not accepted: ") +
                                  X509_verify_cert_error_string(verify));
        }
        throw ConnectionError(tlsErrorText());
    }
}

void Connection::sendLine(const std::string& text) {
    holdLine(text);
    flush();
}

void Connection::holdLine(const std::string& text) {
    held += text;
    held += '\n';
    if (held.size() >= 65536) flush();
}

void Connection::flush() {
    if (held.empty()) return;
    std::string out;
    out.swap(held);
    sendNow(out.data(), out.size());
}

void Connection::sendBytes(const char* data, size_t length) {
    // Bytes that follow a held command line join it (copying them is cheap next to a system
    // call); they are held on while the whole stays small, so the commands of several small
    // files can leave in one write.
    const size_t joined = 65536;
    if (held.empty()) {
        sendNow(data, length);
        return;
    }
    size_t first = std::min(length, joined > held.size() ? joined - held.size() : 0);
    held.append(data, first);
    if (first == length) return;
    flush();
    sendNow(data + first, length - first);
}

void Connection::sendNow(const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        if (stopRequested()) throw Interrupted("interrupted");
        if (ssl) {
            int n = SSL_write(ssl, data + done,
                              static_cast<int>(std::min<size_t>(length - done, 1 << 20)));
            if (n <= 0 && stopRequested()) throw Interrupted("interrupted");
            if (n <= 0) throw ConnectionError("the server closed the connection");
            done += static_cast<size_t>(n);
            continue;
        }
        // While a large upload goes out, the server may already answer (an error before it
        // reads the data); reading those lines keeps both sides from blocking on full buffers.
        pollfd wait = {descriptor, POLLOUT | POLLIN, 0};
        if (::poll(&wait, 1, 60000) <= 0) {
            if (errno == EINTR) continue;
            throw ConnectionError("the server does not take data");
        }
        if (wait.revents & POLLIN) drainReadable();
        if (!(wait.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t n = ::send(descriptor, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw ConnectionError("the server closed the connection");
        done += static_cast<size_t>(n);
    }
}

ssize_t Connection::readSome(char* out, size_t size) {
    if (ssl) {
        int n = SSL_read(ssl, out, static_cast<int>(size));
        return n > 0 ? n : 0;
    }
    ssize_t n;
    do {
        n = ::read(descriptor, out, size);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? n : 0;
}

void Connection::drainReadable() {
    char chunk[65536];
    ssize_t n = ::recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
        ended = true;
    }
}

bool Connection::fill(int timeoutMs) {
    if (ended) return false;
    if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd wait = {descriptor, POLLIN, 0};
        int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR && stopRequested()) throw Interrupted("interrupted");
        if (ready <= 0) return false;  // time-out, or a signal (the caller looks at it)
    }
    char chunk[65536];
    ssize_t n = readSome(chunk, sizeof chunk);
    if (n <= 0) {
        ended = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

Connection::ReadResult Connection::readLine(std::string& line, int timeoutMs) {
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos || buffer.size() >= maxLine) {
            size_t cut = end != std::string::npos ? end : maxLine;
            line.assign(buffer, 0, cut);
            buffer.erase(0, end != std::string::npos ? cut + 1 : cut);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Line;
        }
        if (!fill(timeoutMs)) return ended ? Closed : Timeout;
    }
}

bool Connection::readBytes(char* out, size_t length, int timeoutMs) {
    while (buffer.size() < length) {
        if (!fill(timeoutMs)) return false;
    }
    std::memcpy(out, buffer.data(), length);
    buffer.erase(0, length);
    return true;
}

}  // namespace tukp
