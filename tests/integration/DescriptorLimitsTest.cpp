// End to end: a flood of connections cannot take the server's descriptors and threads. The
// daemon raises its soft descriptor limit to the hard one; it serves a bounded number of
// connections, answering the rest "busy" at once; one address gets `maxConnectionsPerPeer`
// places at most; and while a flood holds every place the daemon's threads stay bounded and a
// writer's job still gets the descriptors it needs, so a burn succeeds.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/ProcessFacts.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;

namespace {

// The "Max open files" soft and hard limits of a process, from /proc.
bool openFilesLimits(pid_t pid, long& soft, long& hard) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        return static_cast<bool>(fields >> soft >> hard);
    }
    return false;
}

using riz_test::threadsOf;

// Opens count connections that each send the start of a web request and nothing more, so each
// holds a connection thread waiting for the rest.
std::vector<std::unique_ptr<Client>> halfRequests(int port, int count) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; i++) {
        clients.emplace_back(new Client(port));
        if (clients.back()->connected()) clients.back()->sendRaw("GET / HT");
    }
    return clients;
}

// The first line a connection gets (after sending request), or "none".
std::string firstLine(Client& client, const std::string& request, int timeoutMs = 15000) {
    if (!request.empty() && !client.sendRaw(request)) return "send failed";
    std::string line;
    return client.readLine(line, timeoutMs) ? line : "none";
}

}  // namespace

class DescriptorLimitsTest : public DaemonTest {};

TEST_F(DescriptorLimitsTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    struct rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 512) GTEST_SKIP() << "hard limit low";
    // The daemon inherits a low soft limit from the test.
    struct rlimit low = own;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool started = harness.start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(started) << harness.lastError();
    long soft = 0, hard = 0;
    ASSERT_TRUE(openFilesLimits(harness.pid(), soft, hard));
    EXPECT_EQ(soft, hard);
    EXPECT_GT(soft, 512);
    EXPECT_TRUE(harness.waitForLog("open files at most " + std::to_string(soft)));
}

// One address holds its places; the next connection of that address is refused at once, web
// and command alike, until one of its places is free again.
TEST_F(DescriptorLimitsTest, OneAddressGetsMaxConnectionsPerPeerPlaces) {
    harness.addConfigLine("maxConnectionsPerPeer = 4");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 4; i++) {
        holders.push_back(harness.openCommandConnection());
        ASSERT_TRUE(holders.back());
    }
    Client command(harness.port);
    EXPECT_EQ(firstLine(command, "TUKP\n"), "ERR too many connections from your address");
    EXPECT_TRUE(command.waitForClose());
    Client web(harness.port);
    EXPECT_EQ(firstLine(web, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 503 Service Unavailable\r");
    EXPECT_TRUE(harness.waitForLog("too many connections from 127.0.0.1 refused"));

    EXPECT_EQ(finalOf(holders[0]->command("quit")), "OK ");
    holders[0]->close();
    ASSERT_TRUE(harness.waitForLog("Server::~Server terminated"));
    // The place is given back once the connection's thread is done with it.
    std::unique_ptr<Client> again;
    for (int i = 0; i < 50 && !again; i++) {
        again = harness.openCommandConnection();
        if (!again) usleep(100 * 1000);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->command("noop").back(), "OK ");
}

class FloodTest : public riz_test::SimulatedDrives {};

// The daemon runs with 256 descriptors. Three hundred half-sent requests take every place the
// budget has: the rest are answered "busy" at once, and a client that was connected before
// still burns a disc (image and write tools need pipes and files). Afterwards every client is
// served again.
TEST_F(FloodTest, AFloodNeverStopsTheWritersJobs) {
    harness.addConfigLine("maxConnectionsPerPeer = 0");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    struct rlimit small = {256, 256};
    ASSERT_EQ(prlimit(harness.pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto burner = harness.openCommandConnection();
    ASSERT_TRUE(burner);
    for (const std::string& command :
         {std::string("setProtocol 4"), std::string("login anna secret"),
          std::string("newSession flooded"), riz_test::writerCommand(*burner, 1)}) {
        ASSERT_EQ(finalOf(burner->command(command)).rfind("OK", 0), 0u) << command;
    }
    std::string bytes(300000, 'f');
    ASSERT_TRUE(burner->sendRaw("putFile data.bin " + std::to_string(bytes.size()) +
                                " 644 1200000000\n" + bytes));
    ASSERT_EQ(finalOf(burner->readUntilFinal()), "OK file stored");

    std::vector<std::unique_ptr<Client>> flood = halfRequests(harness.port, 300);
    int refused = 0;
    for (auto& client : flood) {
        std::string line;
        if (client->readLine(line, 50) && line == "HTTP/1.0 503 Service Unavailable\r") refused++;
    }
    EXPECT_GT(refused, 0) << "the budget refused part of the flood";
    // The threads are bounded with the places: the held requests' threads, the waiting ones
    // (at most 16), the burner's and the daemon's own few.
    int threads = threadsOf(harness.pid());
    EXPECT_LT(threads, 300 - refused + 40) << "threads while the flood holds its places";
    riz_test::reportFigures(
        "flood of 300 half-sent requests at 256 descriptors: " + std::to_string(300 - refused) +
        " held, " + std::to_string(refused) + " answered busy at once, " + std::to_string(threads) +
        " daemon threads");
    // While the flood holds its places the job runs.
    std::vector<std::string> reply = burner->command("burnSession", 120000);
    EXPECT_EQ(finalOf(reply), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();

    flood.clear();
    std::unique_ptr<Client> after;
    for (int i = 0; i < 100 && !after; i++) {
        after = harness.openCommandConnection();
        if (!after) usleep(100 * 1000);
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->command("noop").back(), "OK ");
}
