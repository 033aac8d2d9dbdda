// One accepted connection with its two readers. Untrusted input: the peer's bytes (buffered by
// the readers, discarded during the close). Writes use MSG_NOSIGNAL so a vanished peer gives an
// error return instead of SIGPIPE, and never block: a peer that stops reading holds a writer
// for writeTimeoutSeconds at most.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Clock.h"
#include "net/InputStream.h"
#include "net/ReadyWait.h"
#include "net/RequestInputStream.h"
#include "net/SocketAddress.h"
#include "net/SocketCloser.h"

namespace {
constexpr int requestReaderCapacity = 4096;
constexpr int inputStreamCapacity = 16384;
// Keep-alive: first probe after this much silence, then every interval, gone after the probes.
constexpr int keepAliveIdleSeconds = 120;
constexpr int keepAliveIntervalSeconds = 30;
constexpr int keepAliveProbes = 4;
}  // namespace

Socket::Socket(int descriptor)
    : descriptor(descriptor),
      requestReader(nullptr),
      inputStream(nullptr),
      inputStreamDue(false),
      peerAddress("unknown"),
      peerFound(false),
      outputShut(false),
      ownsDescriptor(true) {
    if (descriptor < 0) return;
    requestReader = new RequestInputStream(descriptor, requestReaderCapacity);
    inputStreamDue = true;
}

InputStream* Socket::getInputStream() const {
    if (inputStreamDue) {
        inputStreamDue = false;
        inputStream = new InputStream(descriptor, inputStreamCapacity);
    }
    return inputStream;
}

Socket::Socket(int descriptor, InputStream* inputStream)
    : descriptor(descriptor),
      requestReader(nullptr),
      inputStream(inputStream),
      inputStreamDue(false),
      peerAddress("unknown"),
      peerFound(false),
      outputShut(false),
      ownsDescriptor(false) {}

void Socket::setInputStream(InputStream* stream) {
    inputStreamDue = false;
    if (stream == inputStream) return;
    delete inputStream;
    inputStream = stream;
}

Socket::~Socket() {
    delete inputStream;
    delete requestReader;
    if (ownsDescriptor && descriptor >= 0) closeGracefully();
}

// Sends our end-of-stream first and reads what the peer still sends until it closes, so that
// closing with unread input does not reset the connection and destroy the last reply in flight.
// Each read is tried before any wait: often the peer has closed by now, and then no wait is made.
void Socket::shutdownOutput() {
    if (outputShut || descriptor < 0) return;
    ::shutdown(descriptor, SHUT_WR);
    outputShut = true;
}

void Socket::closeGracefully() {
    shutdownOutput();
    SocketCloser::drainAndClose(descriptor);
    descriptor = -1;
}

int Socket::handOverForClosing() {
    if (!ownsDescriptor || descriptor < 0) return -1;
    delete inputStream;
    inputStream = nullptr;
    inputStreamDue = false;
    delete requestReader;
    requestReader = nullptr;
    shutdownOutput();
    int handed = descriptor;
    descriptor = -1;
    return handed;
}

void Socket::shutdownBoth() {
    if (descriptor < 0) return;
    ::shutdown(descriptor, SHUT_RDWR);
    outputShut = true;
}

time_t Socket::nextWriteDeadline() {
    return Clock::now() + writeTimeoutSeconds;
}

int Socket::write(const char* bytes, int length) {
    if (outputFailed) return 0;
    int written = 0;
    time_t deadline = nextWriteDeadline();
    while (written < length) {
        ssize_t n =
            ::send(descriptor, bytes + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(descriptor, bytes + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (ReadyWait::until(descriptor, POLLOUT, deadline)) continue;
            break;  // the peer has taken nothing for the whole limit
        }
        if (n <= 0) break;
        written += static_cast<int>(n);
        deadline = nextWriteDeadline();
    }
    if (written < length) outputFailed = true;
    return written;
}

void Socket::rememberPeer(const struct sockaddr* address, unsigned length) {
    SocketAddress peer;
    if (!peer.assign(address, static_cast<socklen_t>(length))) return;
    std::string text = peer.text();
    if (text.empty()) return;
    peerAddress.assign(text.c_str());
    peerPort = peer.port();
    peerFound = true;
}

int Socket::setNoDelay() {
    int on = 1;
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno;
    return 0;
}

bool Socket::getPeerName(String& address, int& port) {
    if (!peerFound) {
        SocketAddress peer;
        if (descriptor < 0 || !peer.readPeer(descriptor)) return false;
        rememberPeer(peer.data(), peer.size());
        if (!peerFound) return false;
    }
    address.assign(peerAddress);
    port = peerPort;
    return true;
}

const String& Socket::getPeerAddress() {
    if (peerFound) return peerAddress;  // a connection's peer never changes
    String address;
    int port;
    getPeerName(address, port);
    return peerAddress;
}

int Socket::setKeepAlive() {
    int on = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return errno;
    // The system's defaults probe after two hours of silence only; a peer that vanished during
    // a job is to be noticed within minutes. Sockets that are no TCP refuse these: no matter.
    int idle = keepAliveIdleSeconds, interval = keepAliveIntervalSeconds, probes = keepAliveProbes;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    return 0;
}
