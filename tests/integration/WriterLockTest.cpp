// End to end: a drive that an earlier run of the daemon still writes on is never written on
// again until that tool has ended. The daemon is killed (SIGKILL) while cdrecord writes (the write
// stalls for a while, the "hangwrite" fault); the orphaned cdrecord keeps the writer's lock. The
// restarted daemon reports the writer busy to the next job and writes only once the orphan has
// gone. On SIGTERM the daemon stops the tools that may be stopped (a query) and leaves a write
// running, saying so in the log.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::finalOf;
using riz_test::joinLines;
using riz_test::writerCommand;

namespace {

// The pids of the processes listed as "PID (NAME)".
std::vector<pid_t> pidsOf(const std::vector<std::string>& processes) {
    std::vector<pid_t> pids;
    for (const std::string& entry : processes) pids.push_back(std::stoi(entry));
    return pids;
}

bool anyAlive(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        if (::kill(pid, 0) == 0) return true;
    }
    return false;
}

}  // namespace

class WriterLockTest : public riz_test::SimulatedDrives {
protected:
    // Starts a burn on the CD writer whose tool then stalls (the queued fault fires); true once
    // the fault has fired and the client has heard nothing for two seconds.
    bool burnUntilStalled(Client& client) {
        if (!client.sendLine("burnSession")) return false;
        std::string line;
        for (int i = 0; i < 600 && !ctlOut({"faults", "0"}).empty(); i++) {
            if (client.readLine(line, 100) && Client::isFinal(line)) return false;
        }
        while (client.readLine(line, 2000)) {
            if (Client::isFinal(line)) return false;
        }
        return true;
    }

    int writeRuns() {
        std::string runs = runsOf("0", "-data");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

TEST_F(WriterLockTest, RestartedDaemonWaitsForTheOrphanedWriteToEnd) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "hangwrite", "15"}), 0);
    auto first = sessionOn(1, "orphaned", 600000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(burnUntilStalled(*first));
    std::vector<pid_t> orphans = pidsOf(riz_test::childProcesses(harness.pid()));
    ASSERT_FALSE(orphans.empty());

    harness.signal(SIGKILL);
    for (int i = 0; i < 100 && !harness.hasEnded(); i++) ::usleep(100 * 1000);
    ASSERT_TRUE(harness.hasEnded());
    first.reset();
    ASSERT_TRUE(anyAlive(orphans)) << "the write outlives the daemon";
    std::filesystem::rename(harness.logDir + "/log", harness.logDir + "/killed-run");
    ASSERT_TRUE(harness.start()) << harness.lastError();

    auto second = sessionOn(1, "after-restart", 600000);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->sendLine("burnSession"));
    std::vector<std::string> reply;
    std::string line;
    bool busy = false;
    while (!busy && second->readLine(line, 20000)) {
        reply.push_back(line);
        busy = line == "HINT writer busy: still used by a tool of an earlier run";
        if (Client::isFinal(line)) break;
    }
    ASSERT_TRUE(busy) << joinLines(reply);
    bool orphanAliveWhenBusy = anyAlive(orphans);
    // While the orphan runs, nothing else is started on the drive.
    int waited = 0;
    while (anyAlive(orphans) && waited < 600) {
        EXPECT_EQ(writeRuns(), 1) << "a second write while the orphan writes";
        ::usleep(100 * 1000);
        waited++;
    }
    ASSERT_FALSE(anyAlive(orphans)) << "the orphaned write never ended";
    EXPECT_EQ(writeRuns(), 1);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    for (const std::string& rest : second->readUntilFinal(120000)) reply.push_back(rest);
    EXPECT_EQ(finalOf(reply), "OK cdrecord success") << joinLines(reply);
    EXPECT_TRUE(riz_test::anyLineContains(reply, "HINT writer free")) << joinLines(reply);
    EXPECT_EQ(writeRuns(), 2);
    EXPECT_TRUE(harness.waitForLog("is busy: a tool of an earlier run still uses it"));
    riz_test::reportFigures(std::string("SIGKILL during a write: the orphan kept the writer; the "
                                        "restarted daemon reported it busy") +
                            (orphanAliveWhenBusy ? " while it ran" : "") + ", waited " +
                            std::to_string(waited / 10) + " s, then wrote: \"" + finalOf(reply) +
                            "\", one write at a time");
}

TEST_F(WriterLockTest, TermStopsAQueryAndLeavesAWriteRunning) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    // A query that hangs (the first of the job) is stopped.
    ASSERT_EQ(ctl({"fault", "0", "hang:cdrecord", "60"}), 0);
    auto client = sessionOn(1, "terminated", 600000);
    ASSERT_TRUE(client);
    ASSERT_TRUE(burnUntilStalled(*client));
    std::vector<pid_t> query = pidsOf(riz_test::childProcesses(harness.pid()));
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(harness.stop(), 0);
    EXPECT_NE(harness.readLog().find("stopped: pid " + std::to_string(query[0]) + " cdrecord -inq"),
              std::string::npos)
        << harness.readLog().substr(0, 20000);
    for (int i = 0; i < 100 && anyAlive(query); i++) ::usleep(100 * 1000);
    EXPECT_FALSE(anyAlive(query)) << "the query was stopped";
    client.reset();

    // A write is left to finish, and the log says so.
    std::filesystem::rename(harness.logDir + "/log", harness.logDir + "/first-run");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ASSERT_EQ(ctl({"clear-faults", "0"}), 0);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "hangwrite", "3"}), 0);
    client = sessionOn(1, "left-running", 600000);
    ASSERT_TRUE(client);
    ASSERT_TRUE(burnUntilStalled(*client));
    std::vector<pid_t> write = pidsOf(riz_test::childProcesses(harness.pid()));
    ASSERT_FALSE(write.empty());
    EXPECT_EQ(harness.stop(), 0);
    std::string log = harness.readLog();
    EXPECT_NE(log.find("left running: pid "), std::string::npos) << log.substr(0, 20000);
    EXPECT_NE(log.find("it keeps the writer locked until it ends"), std::string::npos);
    EXPECT_TRUE(anyAlive(write)) << "the write was left running";
    for (int i = 0; i < 300 && anyAlive(write); i++) ::usleep(100 * 1000);
    riz_test::reportFigures(
        "SIGTERM: a hung query stopped, a write left running and named in "
        "the log");
}
