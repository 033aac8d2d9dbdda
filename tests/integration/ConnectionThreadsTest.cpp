// End-to-end checks of how the server port takes its connections: connection threads that
// accept by themselves and go back to accepting after a web answer, the hand-out of a
// connection once its first bytes are there, and the close that drains what a peer still sends
// in a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

// A raw connection that reads everything up to the server's end of stream.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the end of stream; orderlyEnd tells whether it ended without a reset.
    std::string readToEnd(bool& orderlyEnd) {
        std::string received;
        char block[65536];
        orderlyEnd = false;
        for (;;) {
            struct pollfd watch = {fd, POLLIN, 0};
            if (::poll(&watch, 1, 20000) <= 0) return received;
            ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n == 0) orderlyEnd = true;
            if (n <= 0) return received;
            received.append(block, static_cast<size_t>(n));
        }
    }
};

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

class ConnectionThreadsTest : public DaemonTest {};

// More connections wait in the middle of their requests than threads are kept waiting, and a
// command session is open: a new request is still answered at once, and so are all the others
// once they are complete. A fixed set of threads would leave it waiting.
TEST_F(ConnectionThreadsTest, HalfSentRequestsAndASessionHoldUpNoOtherRequest) {
    harness.writeFile("http/data.txt", "plain data\n");
    harness.addConfigLine("maxConnectionsPerPeer = 0");  // every client is 127.0.0.1
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto session = harness.openCommandConnection();
    ASSERT_TRUE(session);

    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 70; i++) {
        waiting.push_back(harness.connect());
        ASSERT_TRUE(waiting.back()->sendRaw("GET /data.txt HTTP/1.0\r\n")) << i;
    }
    auto next = harness.connect();
    ASSERT_TRUE(next->sendRaw("GET /data.txt HTTP/1.0\r\n\r\n"));
    std::string line;
    ASSERT_TRUE(next->readLine(line));
    EXPECT_EQ(line, "HTTP/1.0 200 OK\r");

    for (auto& client : waiting) ASSERT_TRUE(client->sendRaw("\r\n"));
    int answered = 0;
    for (auto& client : waiting) {
        if (client->readLine(line) && line == "HTTP/1.0 200 OK\r") answered++;
    }
    EXPECT_EQ(answered, 70);
    EXPECT_EQ(session->command("noop"), std::vector<std::string>{"OK "});
}

// A connection is handed to a thread once its first bytes are there; a client that waits
// before it speaks is handed out all the same and answered.
TEST_F(ConnectionThreadsTest, AClientThatWaitsBeforeItsRequestIsServed) {
    harness.writeFile("http/data.txt", "plain data\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto web = harness.connect();
    auto command = harness.connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(web->sendRaw("GET /data.txt HTTP/1.0\r\n\r\n"));
    std::string line;
    ASSERT_TRUE(web->readLine(line));
    EXPECT_EQ(line, "HTTP/1.0 200 OK\r");
    ASSERT_TRUE(command->sendLine("TUKP"));
    std::vector<std::string> greeting = command->readUntilFinal();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back(), "OK connected");
}

// Bytes the server never reads (here behind the request) must not turn the close into a reset,
// which would destroy the part of a large answer that has not been read yet.
TEST_F(ConnectionThreadsTest, UnreadInputBehindTheRequestDoesNotCostTheAnswer) {
    std::string big(300000, 'b');
    harness.writeFile("http/big.txt", big);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (int round = 0; round < 3; round++) {
        RawConnection connection(harness.port);
        ASSERT_GE(connection.fd, 0);
        ASSERT_TRUE(connection.send("GET /big.txt HTTP/1.0\r\n\r\n" + std::string(100000, 'j')));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server closes first
        bool orderlyEnd = false;
        std::string answer = connection.readToEnd(orderlyEnd);
        EXPECT_TRUE(orderlyEnd) << round;
        EXPECT_EQ(bodyOf(answer).size(), big.size()) << round;
    }
    EXPECT_TRUE(harness.waitForLog("\"GET /big.txt HTTP/1.0\" 200 300000"));
}
