// End-to-end checks of how the server port takes its connections: connections that wait without
// a thread until their opening is there (and end after the pre-login idle limit when it never
// comes), command connections beyond the thread cap that wait in line without one, web threads
// that take the next request after an answer, and the close that drains what a peer still sends
// without holding a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "tests/support/ProcessFacts.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

// A raw connection that reads everything up to the server's end of stream.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) { fd = riz_test::connectLoopback(port); }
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

using riz_test::threadsOf;

// The local port of a connected socket.
int localPort(int fd) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
}

// How many of the connections from clientPorts to serverPort the server has accepted: the
// kernel's table lists a socket not yet accepted (waiting for its first bytes, or in the accept
// queue) without an inode. The table is read in pieces while it changes, so a socket may be
// missed (or seen twice: the ports are a set); an accepted one stays accepted.
int acceptedOf(int serverPort, const std::set<int>& clientPorts) {
    std::set<int> accepted;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            int localPortOf = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            int remotePortOf = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            if (localPortOf == serverPort && clientPorts.count(remotePortOf) && inode != 0)
                accepted.insert(remotePortOf);
        }
    }
    return static_cast<int>(accepted.size());
}

// Waits until the daemon has accepted every connection of clientPorts (false when it did not
// within half a minute); threads gets the most threads it had meanwhile.
bool waitForAccepted(pid_t pid, int serverPort, const std::set<int>& clientPorts, int& threads) {
    threads = threadsOf(pid);
    int wanted = static_cast<int>(clientPorts.size());
    bool all = false;
    for (int i = 0; i < 600 && !all; i++) {
        all = acceptedOf(serverPort, clientPorts) >= wanted;
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        threads = std::max(threads, threadsOf(pid));
    }
    return all;
}

std::string finalOf(const std::vector<std::string>& lines) {
    return lines.empty() ? "no reply" : lines.back();
}

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

class ConnectionThreadsTest : public DaemonTest {};

// Three hundred connections that say nothing hold no thread each, and keep neither a login nor
// a web request out. The pre-login idle limit ends them with the clear ERR line (the clock is
// moved, as the idle limits of the command protocol are).
TEST_F(ConnectionThreadsTest, SilentConnectionsWaitWithoutAThreadUntilTheIdleLimit) {
    harness.writeFile("http/data.txt", "plain data\n");
    harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
    harness.addConfigLine("maxConnectionsPerPeer = 0");  // every client is 127.0.0.1
    harness.addConfigLine("maxOpenConnections = 4");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = harness.openCommandConnection();
    ASSERT_TRUE(control);
    ASSERT_EQ(finalOf(control->command("newSession control")), "OK ");
    const int idleThreads = threadsOf(harness.pid());

    // A silent connection is accepted about a second after it came (the deferred accept); until
    // then the kernel keeps it among the half-open ones, whose queue is as long as the listen
    // backlog (128): beyond it, it would make the connection without telling the daemon. So
    // they come in rounds of 50 (well below it, as a busy machine answers late), each accepted
    // before the next.
    std::vector<std::unique_ptr<RawConnection>> silent;
    std::set<int> ports;
    int threads = 0;
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 50; i++) {
            silent.emplace_back(new RawConnection(harness.port));
            ASSERT_GE(silent.back()->fd, 0) << i;
            ports.insert(localPort(silent.back()->fd));
        }
        int most = 0;
        ASSERT_TRUE(waitForAccepted(harness.pid(), harness.port, ports, most))
            << "all held by the daemon, round " << round;
        threads = std::max(threads, most);
    }
    EXPECT_LE(threads, idleThreads + 4) << "threads while 300 silent connections wait";
    riz_test::reportFigures("300 silent connections: " + std::to_string(threads) +
                            " daemon threads (" + std::to_string(idleThreads) + " before)");

    auto newcomer = harness.openCommandConnection();
    ASSERT_TRUE(newcomer) << "a login is not kept out";
    EXPECT_EQ(finalOf(newcomer->command("noop")), "OK ");
    auto web = harness.connect();
    ASSERT_TRUE(web->sendRaw("GET /data.txt HTTP/1.0\r\n\r\n"));
    std::string line;
    ASSERT_TRUE(web->readLine(line));
    EXPECT_EQ(line, "HTTP/1.0 200 OK\r");

    ASSERT_EQ(finalOf(control->command("testMoveClock 50")).rfind("OK clock offset", 0), 0u);
    struct pollfd watch = {silent.front()->fd, POLLIN, 0};
    EXPECT_EQ(::poll(&watch, 1, 1500), 0) << "nothing yet";
    ASSERT_EQ(finalOf(control->command("testMoveClock 11")).rfind("OK clock offset", 0), 0u);
    int told = 0;
    for (auto& connection : silent) {
        bool orderlyEnd = false;
        if (connection->readToEnd(orderlyEnd) ==
                "ERR nothing received for 60 seconds: connection closed\n" &&
            orderlyEnd)
            told++;
    }
    EXPECT_EQ(told, 300);
    EXPECT_TRUE(harness.waitForLog("idle for 60 seconds: connection closed"));
    EXPECT_EQ(finalOf(control->command("noop")), "OK ");
}

// Command connections beyond the limit and the greetings waiting for a place wait in line
// without a thread: the daemon's threads stay within the limit plus a fixed number, every client
// gets its final reply (admitted, refused after its wait, or "busy"), and the places stay those
// of the limit.
TEST_F(ConnectionThreadsTest, CommandConnectionsBeyondTheCapWaitInLineWithoutAThread) {
    harness.addConfigLine("maxConnectionsPerPeer = 0");
    harness.addConfigLine("maxOpenConnections = 2");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    const int idleThreads = threadsOf(harness.pid());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 60; i++) {
        clients.push_back(harness.connect());
        ASSERT_TRUE(clients.back()->sendLine("TUKP")) << i;
    }
    // The threads are counted between the replies, the first of which come while all wait.
    int threads = threadsOf(harness.pid());
    int admitted = 0, refused = 0, busy = 0;
    for (auto& client : clients) {
        std::string reply = finalOf(client->readUntilFinal(30000));
        if (reply == "OK connected") admitted++;
        if (reply == "ERR 2 users (the maximum) are already connected") refused++;
        if (reply == "ERR server busy, try again later") busy++;
        threads = std::max(threads, threadsOf(harness.pid()));
    }
    // Two admitted sessions and the greetings that wait for a place (8) have threads.
    EXPECT_LE(threads, idleThreads + 2 + 8 + 2) << "threads while 60 command connections wait";
    riz_test::reportFigures(
        "60 command connections at a limit of 2: at most " + std::to_string(threads) +
        " daemon threads (" + std::to_string(idleThreads) + " before); " + std::to_string(refused) +
        " refused after their wait, " + std::to_string(busy) + " answered busy");
    EXPECT_EQ(admitted, 2);
    EXPECT_EQ(admitted + refused + busy, 60) << refused << " refused, " << busy << " busy";
    EXPECT_LE(threadsOf(harness.pid()), idleThreads + 2 + 8 + 2);
}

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
