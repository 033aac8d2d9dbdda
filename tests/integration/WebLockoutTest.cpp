// End to end: a slow or silent web client holds up nobody else. A configuration form whose body
// never comes does not hold the editor lock (the page of the editor is served meanwhile); a
// client of the status port that sends nothing does not keep the next one waiting.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

// Sends a whole request on a fresh connection and reads the answer's status line.
std::string statusLineOf(Client& client, const std::string& request) {
    if (!client.sendRaw(request)) return "send failed";
    std::string line;
    if (!client.readLine(line)) return "no answer";
    return line;
}

}  // namespace

class WebLockoutTest : public DaemonTest {};

TEST_F(WebLockoutTest, AFormWhoseBodyNeverComesDoesNotLockTheEditor) {
    harness.writeFile("etc/password", "secret\n", 0600);
    harness.writeFile("http/config/general.html",
                      "<html><body>\n<p>sessions:@maxOpenSessions@</p>\n</body></html>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // Three forms announce a body and send none of it.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 3; i++) {
        stalled.push_back(harness.connect());
        ASSERT_TRUE(stalled.back()->sendRaw(
            "POST /config/general.html HTTP/1.0\r\nContent-Length: 100\r\n\r\npass"));
    }
    ASSERT_TRUE(harness.waitForLog("POST /config/general.html"));
    // The editor's page is served while they wait for their bodies.
    auto reader = harness.connect();
    EXPECT_EQ(statusLineOf(*reader, "GET /config/general.html HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r");
    for (auto& client : stalled) {
        std::string line;
        EXPECT_FALSE(client->readLine(line, 100)) << "answered before its body came: " << line;
    }
}

TEST_F(WebLockoutTest, ASilentStatusPortClientKeepsNobodyWaiting) {
    int statusPort = riz_test::Harness::freePort();
    harness.addConfigLine("statusPortNo = " + std::to_string(statusPort));
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ASSERT_TRUE(harness.waitForLog("status port "));
    Client silent(statusPort);
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(silent.sendRaw("GET / HT"));  // and nothing more
    for (int i = 0; i < 3; i++) {
        Client next(statusPort);
        EXPECT_EQ(statusLineOf(next, "GET / HTTP/1.0\r\nHost: burner.example\r\n\r\n"),
                  "HTTP/1.0 301 Moved Permanently\r");
    }
    std::string line;
    EXPECT_FALSE(silent.readLine(line, 100)) << line;
}

// A rejected request is logged with the address it came from, also when the peer has reset
// its connection by the time the line is written.
TEST_F(WebLockoutTest, RejectedRequestsAreLoggedWithThePeer) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (const std::string request : {"PUT /x HTTP/1.0\r\n\r\n", "GET\r\n\r\n"}) {
        int fd = riz_test::connectLoopback(harness.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        struct linger reset = {1, 0};  // the close resets the connection
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_TRUE(harness.waitForLog("127.0.0.1 - - [")) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("\"PUT  \" 501")) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("Exception: URI expected (from 127.0.0.1)"))
        << harness.readLog();
    EXPECT_EQ(harness.readLog().find("unknown - - ["), std::string::npos) << harness.readLog();
}
