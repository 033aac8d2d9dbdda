// The connection socket and the listening socket over loopback TCP and local socket pairs: the
// two independent readers, writes to a vanished peer, the graceful close, peer names, bind
// retries on a busy port, and close-on-exec descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "net/InputStream.h"
#include "net/RequestInputStream.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "tests/support/ThrownText.h"

namespace {

bool closeOnExec(int descriptor) {
    return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0;
}

void sendAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += n;
    }
}

// Reads until the stream ends; orderlyEnd tells an end of stream from a reset connection.
std::string receiveUntilEnd(int descriptor, bool* orderlyEnd = nullptr) {
    std::string bytes;
    char block[4096];
    ssize_t n;
    while ((n = ::read(descriptor, block, sizeof block)) > 0) bytes.append(block, n);
    if (orderlyEnd) *orderlyEnd = n == 0;
    return bytes;
}

// A client connection to a local port, closed on scope exit.
class Client {
public:
    // receiveBuffer: a small window keeps the server's replies queued on its side.
    explicit Client(int port, int receiveBuffer = 0)
        : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected =
            ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    int localPort() const {
        struct sockaddr_in address = {};
        socklen_t size = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    // Closes with a reset instead of the orderly end of stream.
    void reset() {
        struct linger abort = {1, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    void close() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

    int descriptor;
    bool connected = false;
};

// A listening socket on a free port with one accepted connection.
struct Connection {
    // The client leaves first, so the socket's close does not wait for it.
    ~Connection() {
        client.close();
        socket.reset();
    }

    ServerSocket server{0};
    Client client{server.getPort()};
    std::unique_ptr<Socket> socket{server.accept()};
};

TEST(ServerSocket, FreePortAcceptsAndAllDescriptorsAreCloseOnExec) {
    ServerSocket server(0);
    ASSERT_GT(server.getPort(), 0);
    EXPECT_TRUE(closeOnExec(server.getDescriptor()));
    Client client(server.getPort());
    ASSERT_TRUE(client.connected);
    std::unique_ptr<Socket> socket(server.accept());
    EXPECT_TRUE(closeOnExec(socket->getDescriptor()));
    EXPECT_NE(socket->getRequestReader(), nullptr);
    EXPECT_NE(socket->getInputStream(), nullptr);
    client.close();
}

TEST(ServerSocket, BusyPortFailsAfterTheLastAttempt) {
    ServerSocket holder(0);
    int pauses = 0;
    ServerSocket::BindRetry retry{3, [&](int) { pauses++; }};
    EXPECT_EQ(thrownText([&] { ServerSocket second(holder.getPort(), retry); }),
              "cannot bind socket to port " + std::to_string(holder.getPort()));
    EXPECT_EQ(pauses, 2);  // between the attempts, not after the last
}

TEST(ServerSocket, BindSucceedsOnceThePortIsFreed) {
    auto holder = std::make_unique<ServerSocket>(0);
    int port = holder->getPort();
    int failures = 0;
    ServerSocket::BindRetry retry{600, [&](int) {
                                      failures++;
                                      holder.reset();  // the old owner goes away meanwhile
                                  }};
    ServerSocket server(port, retry);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(server.getPort(), port);
    Client client(port);
    EXPECT_TRUE(client.connected);
}

// A port served through a group of listening sockets: every one is close-on-exec and on the
// port, the connections of many clients are all taken from them, and the group goes with its
// object, leaving the port free for the next server at its first attempt.
TEST(ServerSocket, AGroupOfListenersSharesOnePortAndClosesWithIt) {
    auto group = std::make_unique<ServerSocket>(0, "", 4);
    int port = group->getPort();
    ASSERT_EQ(group->listenerCount(), 4);
    EXPECT_EQ(group->getDescriptor(0), group->getDescriptor());
    EXPECT_EQ(group->getDescriptor(4), -1);
    for (int listener = 0; listener < 4; listener++) {
        int descriptor = group->getDescriptor(listener);
        EXPECT_TRUE(closeOnExec(descriptor)) << listener;
        struct sockaddr_in6 local = {};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size), 0);
        EXPECT_EQ(ntohs(local.sin6_port), port) << listener;
    }
    ASSERT_EQ(group->makeNonBlocking(), 0);
    constexpr size_t clients = 32;
    std::vector<std::unique_ptr<Client>> connected;
    for (size_t i = 0; i < clients; i++) {
        connected.emplace_back(new Client(port));
        ASSERT_TRUE(connected.back()->connected);
    }
    std::vector<std::unique_ptr<Socket>> accepted;
    for (int round = 0; round < 200 && accepted.size() < clients; round++) {
        for (int listener = 0; listener < group->listenerCount(); listener++) {
            std::unique_ptr<Socket> socket(group->acceptReady(listener));
            if (socket) accepted.push_back(std::move(socket));
        }
        if (accepted.size() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(accepted.size(), static_cast<size_t>(clients));
    connected.clear();  // the clients leave first, so closing their sockets does not wait
    accepted.clear();
    group.reset();
    int pauses = 0;
    ServerSocket::BindRetry once{1, [&](int) { pauses++; }};
    ServerSocket next(port, once);
    EXPECT_EQ(next.getPort(), port);
}

// A second server on a port that a group listens on is refused as beside a single socket: it
// does not join the group and take a share of the first one's connections.
TEST(ServerSocket, NoGroupIsFormedOnAPortAnotherServerListensOn) {
    for (int firstListeners : {1, 3}) {
        ServerSocket first(0, "", firstListeners);
        int pauses = 0;
        ServerSocket::BindRetry retry{2, [&](int) { pauses++; }};
        EXPECT_EQ(thrownText([&] { ServerSocket second(first.getPort(), retry, "", 3); }),
                  "cannot bind socket to port " + std::to_string(first.getPort()))
            << firstListeners;
        EXPECT_EQ(pauses, 1) << firstListeners;
    }
}

TEST(ServerSocket, AcceptFailureNamesThePort) {
    ServerSocket server(0);
    ::shutdown(server.getDescriptor(), SHUT_RDWR);  // makes accept fail at once
    EXPECT_EQ(thrownText([&] { delete server.accept(); }),
              "accept() failed on port " + std::to_string(server.getPort()));
}

TEST(Socket, WhatOneReaderTookTheOtherNeverSees) {
    Connection c;
    sendAll(c.client.descriptor, "TUKP and more\n");
    RequestInputStream* request = c.socket->getRequestReader();
    for (char expected : std::string("TUKP")) EXPECT_EQ(request->read(), expected);
    // The request reader buffered the whole opening line; the line input starts after it.
    sendAll(c.client.descriptor, "noop\n");
    char line[1024];
    ASSERT_NE(c.socket->getInputStream()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "noop");
    // And the other way round: the request reader does not see the line input's bytes.
    sendAll(c.client.descriptor, "X");
    for (char expected : std::string(" and more\nX")) EXPECT_EQ(request->read(), expected);
}

TEST(Socket, WriteToAVanishedPeerReturnsShortInsteadOfKillingTheProcess) {
    Connection c;
    c.client.close();
    std::string big(1 << 20, 'x');
    // The first write may still be taken by the system; the next one meets the closed peer.
    c.socket->write(big.data(), big.size());
    EXPECT_LT(c.socket->write(big.data(), big.size()), static_cast<int>(big.size()));
}

TEST(Socket, WriteDeliversEverything) {
    Connection c;
    std::string big(3 << 20, 'y');
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
    std::string received;
    std::thread reader([&] {
        received = receiveUntilEnd(c.client.descriptor);
        c.client.close();
    });
    EXPECT_EQ(c.socket->write(big.data(), big.size()), static_cast<int>(big.size()));
    c.socket.reset();  // end of stream for the reader
    reader.join();
    EXPECT_EQ(received, big);
}

TEST(Socket, CloseDeliversTheLastReplyDespiteUnreadInputAndClosesOnce) {
    ServerSocket listener(0);
    Client client(listener.getPort(), 4096);
    std::unique_ptr<Socket> socket(listener.accept());
    int sendBuffer = 1 << 20;
    ::setsockopt(socket->getDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // Input the server never reads: closing without draining it would reset the connection
    // and throw away the part of the reply that is still queued for sending.
    sendAll(client.descriptor, std::string(50000, 'u'));
    std::string reply(200000, 'r');
    ASSERT_EQ(socket->write(reply.data(), reply.size()), static_cast<int>(reply.size()));
    int descriptor = socket->getDescriptor();
    std::thread server([&] { socket.reset(); });
    // The whole reply arrives, then the server's end of stream (no reset); then the client
    // closes.
    bool orderlyEnd = false;
    EXPECT_EQ(receiveUntilEnd(client.descriptor, &orderlyEnd).size(), reply.size());
    EXPECT_TRUE(orderlyEnd);
    client.close();
    server.join();
    errno = 0;
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// A socket speaking over another one's connection, as the secure socket does.
class BorrowingSocket : public Socket {
public:
    explicit BorrowingSocket(Socket& plain) : Socket(plain.getDescriptor(), nullptr) {
        setInputStream(new InputStream(plain.getDescriptor(), 64));
    }
};

TEST(Socket, BorrowedDescriptorIsClosedOnlyByItsOwner) {
    Connection c;
    int descriptor = c.socket->getDescriptor();
    auto borrowing = std::make_unique<BorrowingSocket>(*c.socket);
    EXPECT_EQ(borrowing->getRequestReader(), nullptr);
    sendAll(c.client.descriptor, "via borrowed\n");
    char line[64];
    ASSERT_NE(borrowing->getInputStream()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "via borrowed");
    borrowing.reset();
    EXPECT_NE(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(c.socket->write("still open\n", 11), 11);
    char reply[16] = {};
    EXPECT_EQ(::read(c.client.descriptor, reply, sizeof reply), 11);
}

TEST(Socket, PeerNameOfALoopbackClient) {
    Connection c;
    String address;
    int port = 0;
    ASSERT_TRUE(c.socket->getPeerName(address, port));
    EXPECT_STREQ(address.cStr(), "127.0.0.1");
    EXPECT_EQ(port, c.client.localPort());
    EXPECT_STREQ(c.socket->getPeerAddress().cStr(), "127.0.0.1");
}

TEST(Socket, PeerAddressAfterThePeerHasGone) {
    Connection found;
    EXPECT_STREQ(found.socket->getPeerAddress().cStr(), "127.0.0.1");
    Connection never;
    found.client.reset();
    never.client.reset();
    char byte;
    // Reading sees the reset, so the sockets have surely noticed it.
    EXPECT_LT(::read(found.socket->getDescriptor(), &byte, 1), 1);
    EXPECT_LT(::read(never.socket->getDescriptor(), &byte, 1), 1);
    EXPECT_STREQ(found.socket->getPeerAddress().cStr(), "127.0.0.1");
    // The address accept returned is kept: never asked before, it is still known.
    EXPECT_STREQ(never.socket->getPeerAddress().cStr(), "127.0.0.1");
}

TEST(Socket, NonNetworkPeersAndNoDescriptor) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    Socket local(fds[0]);
    String address;
    int port;
    EXPECT_FALSE(local.getPeerName(address, port));
    EXPECT_STREQ(local.getPeerAddress().cStr(), "unknown");

    Socket none(-1);
    EXPECT_EQ(none.getRequestReader(), nullptr);
    EXPECT_EQ(none.getInputStream(), nullptr);
    EXPECT_STREQ(none.getPeerAddress().cStr(), "unknown");
}

TEST(Socket, KeepAlive) {
    Connection c;
    EXPECT_EQ(c.socket->setKeepAlive(), 0);
    int value = 0;
    socklen_t size = sizeof value;
    ::getsockopt(c.socket->getDescriptor(), SOL_SOCKET, SO_KEEPALIVE, &value, &size);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(Socket(-1).setKeepAlive(), EBADF);
}

}  // namespace
