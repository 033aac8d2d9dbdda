// The listening socket. Untrusted input: none is read here. The listening and every accepted
// descriptor are close-on-exec, so external tools started by a connection never inherit them.
#include "net/ServerSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/Log.h"
#include "foundation/Exception.h"
#include "net/BusyAnswer.h"
#include "net/Socket.h"

namespace {
// Room for a burst of clients: with a handful, handshakes beyond it are dropped and the clients
// retry only after seconds, although the acceptor would take them at once.
constexpr int backlog = 128;

// Closes a descriptor unless the set-up that owns it succeeded.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int descriptor) : descriptor(descriptor) {}
    ~DescriptorGuard() {
        if (descriptor >= 0) ::close(descriptor);
    }
    int release() {
        int d = descriptor;
        descriptor = -1;
        return d;
    }

private:
    int descriptor;
};

void enableAddressReuse(int descriptor) {
    int on = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        theLog().print(1, "SO_REUSEADDR activated");
        return;
    }
    int error = errno;
    theLog().print(1, temp.append("set SO_REUSEADDR: errno = ")
                          .append(error)
                          .append(" <")
                          .append(std::strerror(error))
                          .append(">"));
}

bool bindAnyAddress(int descriptor, int port) {
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(descriptor, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
}

int boundPort(int descriptor, int fallback) {
    struct sockaddr_in address;
    socklen_t size = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &size) != 0) {
        return fallback;
    }
    return ntohs(address.sin_port);
}
}  // namespace

ServerSocket::BindRetry ServerSocket::BindRetry::standard() {
    return BindRetry{600, [](int) { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
}

ServerSocket::ServerSocket(int port) : port(port), descriptor(-1) {
    open(BindRetry::standard());
}

ServerSocket::ServerSocket(int port, const BindRetry& retry) : port(port), descriptor(-1) {
    open(retry);
}

ServerSocket::~ServerSocket() {
    if (descriptor >= 0) ::close(descriptor);
    if (spare >= 0) ::close(spare);
}

void ServerSocket::open(const BindRetry& retry) {
    int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (created < 0) throw new Exception("socket() failed");
    DescriptorGuard guard(created);
    enableAddressReuse(created);

    // A restarted server may find its port still held by connections of the previous process.
    bool bound = false;
    for (int attempt = 1; attempt <= retry.attempts; attempt++) {
        if (bindAnyAddress(created, port)) {
            bound = true;
            break;
        }
        if (attempt < retry.attempts && retry.pause) retry.pause(attempt);
    }
    if (!bound) throw new Exception("cannot bind socket to port %d", port);
    if (::listen(created, backlog) != 0) throw new Exception("listen() failed");
    port = boundPort(created, port);
    descriptor = guard.release();
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int ServerSocket::makeNonBlocking() {
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

int ServerSocket::deferAcceptUntilData(int seconds) {
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
        return errno;
    return 0;
}

namespace {
// The accepted connection with the peer's address recorded: a peer that has gone by the time
// its request is logged still shows with its address.
Socket* acceptedSocket(int accepted, const struct sockaddr_storage& peer, socklen_t length) {
    Socket* socket = new Socket(accepted);
    socket->rememberPeer(reinterpret_cast<const struct sockaddr*>(&peer), length);
    return socket;
}
}  // namespace

Socket* ServerSocket::acceptReady() {
    int accepted;
    struct sockaddr_storage peer;
    socklen_t length;
    do {
        length = sizeof peer;
        accepted =
            ::accept4(descriptor, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)) {
        return nullptr;
    }
    if (accepted < 0 && (errno == EMFILE || errno == ENFILE) && refuseWithSpare()) return nullptr;
    if (accepted < 0) throw new Exception("accept() failed on port %d", port);
    // A blocking descriptor: accept4 does not pass O_NONBLOCK on.
    return acceptedSocket(accepted, peer, length);
}

// No descriptor is left for the connection: the spare one is given up for a moment, so the
// connection can be taken, told that the server is busy and closed. Otherwise it would stay
// pending, wake the accepting threads again and again, and its client would hang.
bool ServerSocket::refuseWithSpare() {
    std::lock_guard<std::mutex> guard(spareLock);
    if (spare < 0) return false;
    ::close(spare);
    spare = -1;
    int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
        answerBusy(accepted, "server busy, try again later");
        ::close(accepted);
    }
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return accepted >= 0;
}

Socket* ServerSocket::accept() {
    int accepted;
    struct sockaddr_storage peer;
    socklen_t length;
    do {
        length = sizeof peer;
        accepted =
            ::accept4(descriptor, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) throw new Exception("accept() failed on port %d", port);
    return acceptedSocket(accepted, peer, length);
}
