// The listening socket: one dual-stack IPv6 socket for every address unless the listen address
// restricts it, or a group of them on the same port. Untrusted input: none is read here. The
// listening and every accepted descriptor are close-on-exec, so external tools started by a
// connection never inherit them.
#include "net/ServerSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "net/BusyAnswer.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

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

// What the listen address asks for: the family of the socket, whether it takes IPv6 only, and
// the address to bind.
struct ListenPlan {
    int family;
    bool ipv6Only;
    SocketAddress address;
};

bool isEveryAddress(const std::string& listenAddress) {
    return listenAddress.empty() || listenAddress == "*";
}

// "" (or "*"): every address, IPv6 and IPv4 on one dual-stack socket; "0.0.0.0": every IPv4
// address only; "::": every IPv6 address only; any other numeric address: that one.
ListenPlan planFor(const std::string& listenAddress, int port) {
    ListenPlan plan{AF_INET6, false, SocketAddress()};
    bool every = isEveryAddress(listenAddress);
    if (!plan.address.parse(every ? "::" : listenAddress, port))
        throw new Exception("invalid listen address %s", listenAddress.c_str());
    plan.family = plan.address.isIPv4() ? AF_INET : AF_INET6;
    plan.ipv6Only = plan.family == AF_INET6 && !every;
    return plan;
}

// A machine without IPv6 listens on every IPv4 address instead of every address.
ListenPlan ipv4Fallback(int port) {
    ListenPlan plan{AF_INET, false, SocketAddress()};
    plan.address.parse("0.0.0.0", port);
    return plan;
}

int createSocket(const ListenPlan& plan) {
    int created = ::socket(plan.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (created < 0) return -1;
    if (plan.family == AF_INET6) {
        int only = plan.ipv6Only ? 1 : 0;
        ::setsockopt(created, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    return created;
}

int boundPort(int descriptor, int fallback) {
    SocketAddress address;
    return address.readLocal(descriptor) ? address.port() : fallback;
}

// A listening socket of a group on address (the port included), or -1.
int groupMember(const ListenPlan& plan, const SocketAddress& address) {
    int created = createSocket(plan);
    if (created < 0) return -1;
    DescriptorGuard guard(created);
    int on = 1;
    if (::setsockopt(created, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(created, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(created, address.data(), address.size()) != 0 || ::listen(created, backlog) != 0)
        return -1;
    return guard.release();
}

// Up to count sockets of one group on address; as many as could be bound, in order.
std::vector<int> listeningGroup(const ListenPlan& plan, const SocketAddress& address, int count) {
    std::vector<int> group;
    for (int i = 0; i < count; i++) {
        int member = groupMember(plan, address);
        if (member < 0) break;
        group.push_back(member);
    }
    return group;
}
}  // namespace

ServerSocket::BindRetry ServerSocket::BindRetry::standard() {
    return BindRetry{600, [](int) { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
}

ServerSocket::ServerSocket(int port, const std::string& listenAddress, int listeners)
    : port(port), descriptor(-1) {
    open(BindRetry::standard(), listenAddress, listeners);
}

ServerSocket::ServerSocket(int port, const BindRetry& retry, const std::string& listenAddress,
                           int listeners)
    : port(port), descriptor(-1) {
    open(retry, listenAddress, listeners);
}

ServerSocket::~ServerSocket() {
    if (descriptor >= 0) ::close(descriptor);
    for (int sibling : siblings) ::close(sibling);
    if (spare >= 0) ::close(spare);
}

int ServerSocket::getDescriptor(int listener) const {
    if (listener == 0) return descriptor;
    if (listener < 0 || listener > static_cast<int>(siblings.size())) return -1;
    return siblings[static_cast<size_t>(listener - 1)];
}

void ServerSocket::open(const BindRetry& retry, const std::string& listenAddress, int listeners) {
    ListenPlan plan = planFor(listenAddress, port);
    bool anyAddress = isEveryAddress(listenAddress);
    int created = createSocket(plan);
    if (created < 0 && anyAddress && errno == EAFNOSUPPORT) {
        plan = ipv4Fallback(port);
        created = createSocket(plan);
    }
    if (created < 0) throw new Exception("socket() failed");
    DescriptorGuard guard(created);
    enableAddressReuse(created);

    // A restarted server may find its port still held by connections of the previous process.
    bool bound = false;
    for (int attempt = 1; attempt <= retry.attempts; attempt++) {
        if (::bind(created, plan.address.data(), plan.address.size()) == 0) {
            bound = true;
            break;
        }
        if (errno == EADDRNOTAVAIL && anyAddress && plan.family == AF_INET6) {
            // IPv6 switched off in the kernel: the same on IPv4.
            return open(retry, "0.0.0.0", listeners);
        }
        if (attempt < retry.attempts && retry.pause) retry.pause(attempt);
    }
    if (!bound) throw new Exception("cannot bind socket to port %d", port);
    if (listeners > 1) {
        // This socket, bound without joining a group, shows that nobody listens on the port;
        // it makes way for the group on the same address. Should another take the port in
        // between, the group is not formed and binding starts again with one socket.
        SocketAddress address;
        if (address.readLocal(created)) {
            ::close(guard.release());
            std::vector<int> group = listeningGroup(plan, address, listeners);
            if (group.empty()) return open(retry, listenAddress, 1);
            port = address.port();
            descriptor = group.front();
            siblings.assign(group.begin() + 1, group.end());
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return;
        }
    }
    if (::listen(created, backlog) != 0) throw new Exception("listen() failed");
    port = boundPort(created, port);
    descriptor = guard.release();
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int ServerSocket::makeNonBlocking() {
    for (int listener = 0; listener < listenerCount(); listener++) {
        int listening = getDescriptor(listener);
        int flags = ::fcntl(listening, F_GETFL);
        if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    }
    return 0;
}

int ServerSocket::deferAcceptUntilData(int seconds) {
    for (int listener = 0; listener < listenerCount(); listener++) {
        if (::setsockopt(getDescriptor(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                         sizeof seconds) != 0)
            return errno;
    }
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

Socket* ServerSocket::acceptReady(int listener) {
    int listening = getDescriptor(listener);
    if (listening < 0) return nullptr;
    int accepted;
    struct sockaddr_storage peer;
    socklen_t length;
    do {
        length = sizeof peer;
        accepted =
            ::accept4(listening, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)) {
        return nullptr;
    }
    if (accepted < 0 && (errno == EMFILE || errno == ENFILE) && refuseWithSpare(listening))
        return nullptr;
    if (accepted < 0) throw new Exception("accept() failed on port %d", port);
    // A blocking descriptor: accept4 does not pass O_NONBLOCK on.
    return acceptedSocket(accepted, peer, length);
}

// No descriptor is left for the connection: the spare one is given up for a moment, so the
// connection can be taken, told that the server is busy and closed. Otherwise it would stay
// pending, wake the accepting threads again and again, and its client would hang.
bool ServerSocket::refuseWithSpare(int listening) {
    std::lock_guard<std::mutex> guard(spareLock);
    if (spare < 0) return false;
    ::close(spare);
    spare = -1;
    int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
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
