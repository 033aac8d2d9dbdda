// End to end: the long silence limits of the writing tools fire. A simulated tool stalls for an
// hour in the middle of its work (the "hangwrite" fault) or hangs at its start ("hang"); the
// test moves the daemon's clock with the test installation's "testMoveClock" command, first to
// just before the tool's limit (nothing happens), then past it: the job must end with the
// tool's time-out error, the tool must be killed (the daemon has no child left), the history
// must record the failure, and the next burn on the same writer must succeed.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"
#include "tests/support/CommandReplies.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::finalOf;
using riz_test::linesWithin;
using riz_test::moveClock;
using riz_test::putFile;
using riz_test::writerCommand;

namespace {

struct Stall {
    const char* tool;    // what stalls
    int drive;           // the simulated drive, 0 the CD writer, 1 the DVD writer
    const char* medium;  // the blank medium put in
    std::vector<std::string> fault;
    int limitSeconds;   // the tool's silence limit
    const char* error;  // the job's error
    bool recorded;      // the job had begun writing: the history records its failure
};

}  // namespace

class TimeoutTest : public riz_test::SimulatedDrives {
protected:
    void SetUp() override {
        SimulatedDrives::SetUp();
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
    }

    // Waits until the drive's fault has fired and the job's output has stopped for a second:
    // the daemon is then waiting for the silent tool.
    bool waitForStall(Client& client, int drive, std::vector<std::string>& seen) {
        for (int i = 0; i < 600; i++) {
            if (ctlOut({"faults", std::to_string(drive)}).empty()) break;
            std::string line;
            if (client.readLine(line, 100)) seen.push_back(line);
            if (!seen.empty() && Client::isFinal(seen.back())) return false;
        }
        for (const std::string& line : linesWithin(client, 1000)) seen.push_back(line);
        for (;;) {
            std::vector<std::string> more = linesWithin(client, 1000);
            if (more.empty()) return true;
            seen.insert(seen.end(), more.begin(), more.end());
            if (Client::isFinal(seen.back())) return false;
        }
    }
};

TEST_F(TimeoutTest, ATooLongSilenceEndsTheJobKillsTheToolAndFreesTheWriter) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    const std::vector<Stall> stalls = {
        {"cdrecord", 0, "CD-R", {"hangwrite"}, 3600, "ERR cdrecord timeout", true},
        {"growisofs", 1, "DVD+R", {"hangwrite:growisofs"}, 120, "ERR growisofs timeout", true},
        // The medium check before the write.
        {"dvd+rw-mediainfo",
         1,
         "DVD+R",
         {"hang:dvd+rw-mediainfo"},
         120,
         "ERR run_DVDplusRW_mediainfo timeout",
         false},
    };
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.tool);
        std::string drive = std::to_string(stall.drive);
        ASSERT_EQ(ctl({"insert", drive, stall.medium}), 0);
        std::vector<std::string> fault = {"fault", drive};
        fault.insert(fault.end(), stall.fault.begin(), stall.fault.end());
        ASSERT_EQ(ctl(fault), 0);
        auto client = sessionOn(stall.drive + 1, std::string("stalled-") + stall.tool, 600000);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->sendLine("burnSession"));
        std::vector<std::string> reply;
        ASSERT_TRUE(waitForStall(*client, stall.drive, reply)) << riz_test::joinLines(reply);
        ASSERT_FALSE(riz_test::childProcesses(harness.pid()).empty()) << "the stalled tool runs";

        // A minute short of the limit nothing happens.
        ASSERT_EQ(moveClock(harness, stall.limitSeconds - 60).rfind("OK clock offset", 0), 0u);
        std::vector<std::string> early = linesWithin(*client, 2500);
        ASSERT_FALSE(!early.empty() && Client::isFinal(early.back())) << riz_test::joinLines(early);
        reply.insert(reply.end(), early.begin(), early.end());
        // Past it the job ends with the tool's time-out.
        ASSERT_EQ(moveClock(harness, 61).rfind("OK clock offset", 0), 0u);
        for (const std::string& line : client->readUntilFinal(30000)) reply.push_back(line);
        EXPECT_EQ(finalOf(reply), stall.error) << riz_test::joinLines(reply) << harness.readLog();

        // The tool was killed: nothing of the job is left running.
        EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000))
            << riz_test::joinLines(riz_test::childProcesses(harness.pid()));
        EXPECT_EQ(client->command("noop").back(), "OK ");
        std::string history = harness.readFile("log/sessions");
        std::string recorded = std::string(stall.error).substr(4);
        for (char& c : recorded) c = c == ' ' ? '_' : c;
        EXPECT_EQ(history.find(" " + recorded + "\n") != std::string::npos, stall.recorded)
            << history;
        client.reset();

        // The writer is free: the next burn on it works.
        ASSERT_EQ(ctl({"insert", drive, stall.medium}), 0);
        auto next = sessionOn(stall.drive + 1, std::string("after-") + stall.tool, 600000);
        ASSERT_TRUE(next);
        std::vector<std::string> done = next->command("burnSession", 120000);
        EXPECT_EQ(finalOf(done), "OK cdrecord success")
            << riz_test::joinLines(done) << harness.readLog();
        riz_test::reportFigures(
            std::string("time-out of ") + stall.tool + ": clock moved " +
            std::to_string(stall.limitSeconds - 60) + " s (job still waiting), then 61 s more: \"" +
            stall.error + "\", tool killed, no child left, next burn \"" + finalOf(done) + "\"");
    }
}

TEST_F(TimeoutTest, TheClockCommandExistsOnlyInTestInstallations) {
    harness.unsetEnv("RIZEDEZUV_TEST_COMMANDS");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(finalOf(client->command("testMoveClock 3600")), "ERR unknown command");
    EXPECT_EQ(client->command("noop").back(), "OK ");
}
