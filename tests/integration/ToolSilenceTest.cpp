// End to end: no tool run holds a writer for ever, and a job whose client has gone never goes
// on to write. A table-of-contents query hangs without a word: a minute short of its silence
// limit the job still waits, past it the query is killed and the job ends with its time-out,
// and the writer works again. A client that leaves while its job waits for such a query has
// its job ended before anything is written.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"

using riz_test::Client;
using riz_test::joinLines;
using riz_test::writerCommand;

namespace {

std::string finalOf(const std::vector<std::string>& lines) {
    return lines.empty() ? "no reply" : lines.back();
}

std::vector<std::string> linesWithin(Client& client, int timeoutMs) {
    std::vector<std::string> lines;
    std::string line;
    while (client.readLine(line, timeoutMs)) {
        lines.push_back(line);
        if (Client::isFinal(line)) break;
    }
    return lines;
}

}  // namespace

class ToolSilenceTest : public riz_test::SimulatedDrives {
protected:
    // The table of every disc is read before it is written.
    ToolSilenceTest() : SimulatedDrives(2, {"writeProtection = on"}) {}

    void SetUp() override {
        SimulatedDrives::SetUp();
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
    }

    std::unique_ptr<Client> sessionOn(const std::string& name) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        if (finalOf(client->command("login anna secret")).rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession " + name).back() != "OK ") return nullptr;
        std::string bytes(300000, 'q');
        client->sendRaw("putFile q.bin " + std::to_string(bytes.size()) + " 644 1200000000\n" +
                        bytes);
        if (finalOf(client->readUntilFinal()) != "OK file stored") return nullptr;
        if (client->command(writerCommand(*client, 1)).back() != "OK ") return nullptr;
        return client;
    }

    std::string moveClock(long long seconds) {
        auto control = harness.openCommandConnection();
        if (!control) return "no connection";
        return finalOf(control->command("testMoveClock " + std::to_string(seconds)));
    }

    // Waits until the queued fault of drive 0 has fired and the job has been quiet for a
    // second: the daemon then waits for the silent query.
    bool waitForStall(Client& client, std::vector<std::string>& seen) {
        for (int i = 0; i < 600 && !ctlOut({"faults", "0"}).empty(); i++) {
            std::string line;
            if (client.readLine(line, 100)) seen.push_back(line);
            if (!seen.empty() && Client::isFinal(seen.back())) return false;
        }
        for (;;) {
            std::vector<std::string> more = linesWithin(client, 1000);
            if (more.empty()) return true;
            seen.insert(seen.end(), more.begin(), more.end());
            if (Client::isFinal(seen.back())) return false;
        }
    }
};

TEST_F(ToolSilenceTest, HungQueryIsStoppedAtItsLimitAndTheWriterWorksAgain) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "tochang"}), 0);
    auto client = sessionOn("hung-toc");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLine("burnSession"));
    std::vector<std::string> reply;
    ASSERT_TRUE(waitForStall(*client, reply)) << joinLines(reply);
    ASSERT_FALSE(riz_test::childProcesses(harness.pid()).empty()) << "the query runs";

    ASSERT_EQ(moveClock(60).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> early = linesWithin(*client, 2500);
    ASSERT_FALSE(!early.empty() && Client::isFinal(early.back())) << joinLines(early);
    ASSERT_EQ(moveClock(61).rfind("OK clock offset", 0), 0u);
    for (const std::string& line : client->readUntilFinal(30000)) reply.push_back(line);
    EXPECT_EQ(finalOf(reply), "ERR cdrecord -toc timeout") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000))
        << joinLines(riz_test::childProcesses(harness.pid()));
    EXPECT_TRUE(reallyBlank("0")) << "nothing was written";
    client.reset();

    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto next = sessionOn("after-hung-toc");
    ASSERT_TRUE(next);
    std::vector<std::string> done = next->command("burnSession", 120000);
    EXPECT_EQ(finalOf(done), "OK cdrecord success") << joinLines(done);
    riz_test::reportFigures(
        "hung cdrecord -toc: clock moved 60 s (job still waiting), then 61 s: \"" + finalOf(reply) +
        "\", query killed, next burn \"" + finalOf(done) + "\"");
}

TEST_F(ToolSilenceTest, JobOfADepartedClientEndsBeforeItWrites) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "tochang", "3"}), 0);
    auto client = sessionOn("departed");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLine("burnSession"));
    std::vector<std::string> seen;
    ASSERT_TRUE(waitForStall(*client, seen)) << joinLines(seen);
    client->close();
    // The query ends by itself a moment later; the job must notice that its client has gone.
    EXPECT_TRUE(harness.waitForLog("the client has left")) << harness.readLog().substr(0, 20000);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000));
    EXPECT_EQ(runsOf("0", "-data"), "") << "no write was started";
    EXPECT_TRUE(reallyBlank("0"));
    riz_test::reportFigures("client gone while a query hung: job ended before writing, disc blank");
}
