// End to end: the addresses the server port listens on. By default one dual-stack socket takes
// IPv6 and IPv4 clients (an IPv4 client is logged with its IPv4 address, not the mapped IPv6
// form); `listenAddress` restricts it to one address or family, and a text that is no address
// stops the start. The IPv6 cases are skipped on a machine without an IPv6 loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

bool hasIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Whether a command connection to address is greeted with "OK connected".
bool greeted(int port, const char* address) {
    Client client(port, address);
    if (!client.connected() || !client.sendLine("TUKP")) return false;
    std::vector<std::string> reply = client.readUntilFinal();
    return !reply.empty() && reply.back() == "OK connected";
}

class ListenAddressTest : public DaemonTest {};

TEST_F(ListenAddressTest, ByDefaultIPv6AndIPv4ClientsAreServed) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    EXPECT_TRUE(greeted(harness.port, "127.0.0.1"));
    EXPECT_TRUE(harness.waitForLog("peerName <127.0.0.1>")) << "an IPv4 client's address";
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    EXPECT_TRUE(greeted(harness.port, "::1"));
    EXPECT_TRUE(harness.waitForLog("peerName <::1>"));
}

TEST_F(ListenAddressTest, AnAddressRestrictsTheFamily) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    struct Case {
        const char* setting;
        bool ipv4, ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1", true, false}, Case{"0.0.0.0", true, false},
                          Case{"::1", false, true}, Case{"::", false, true}}) {
        riz_test::Harness harness;
        harness.addConfigLine(std::string("listenAddress = ") + c.setting);
        ASSERT_TRUE(harness.start()) << c.setting << ": " << harness.lastError();
        EXPECT_EQ(greeted(harness.port, "127.0.0.1"), c.ipv4) << c.setting;
        EXPECT_EQ(greeted(harness.port, "::1"), c.ipv6) << c.setting;
        EXPECT_EQ(harness.stop(), 0) << c.setting;
    }
}

TEST_F(ListenAddressTest, ATextThatIsNoAddressStopsTheStart) {
    harness.addConfigLine("listenAddress = localhost");
    EXPECT_FALSE(harness.start({}, 10000));
    EXPECT_TRUE(harness.hasEnded());
    EXPECT_NE(harness.exitStatus(), 0);
    std::string said = riz_test::slurp(harness.root + "/daemon.err") +
                       riz_test::slurp(harness.root + "/daemon.out") + harness.readLog();
    EXPECT_NE(said.find("invalid listen address localhost"), std::string::npos) << said;
}

}  // namespace
