// End-to-end tests of the daemon's life: options and usage text, pid file, signals, fault exits.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::DaemonTest;
using riz_test::Harness;
using riz_test::ProgramResult;

namespace {

std::string usageText(const std::string& argv0) {
    return "RIZedezuv Pro 2.7.3d\n"
           "network CD/DVD writing server, started as root by the system\n"
           "Usage: " +
           argv0 +
           " [options]\n"
           "\t--config=FILE\tthe configuration file to use\n"
           "\t--fg\t\tdo not go to the background\n"
           "\t--stdout\twrite the log to stdout\n"
           "\n";
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tasks;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') tasks.push_back(std::stoi(entry->d_name));
        closedir(dir);
    }
    return tasks;
}

}  // namespace

class DaemonLifecycleTest : public DaemonTest {};

TEST_F(DaemonLifecycleTest, UnknownOptionsPrintTheUsageTextBeforeAnythingElse) {
    const std::vector<std::vector<std::string>> cases = {
        {"-fg"},
        {"--config"},
        {"--fg", "--stdout", "--bogus"},
        {"--config=" + harness.configFile, "extra"},
    };
    for (const auto& arguments : cases) {
        ProgramResult result = harness.runProgram(Harness::daemonPath(), arguments);
        EXPECT_EQ(result.exitStatus, 0) << arguments.front();
        EXPECT_EQ(result.out, usageText(Harness::daemonPath())) << arguments.front();
    }
    EXPECT_FALSE(harness.fileExists("run/RIZedezuv.pid")) << "nothing was started";
    EXPECT_FALSE(harness.fileExists("etc/config")) << "the configuration was not even read";
}

TEST_F(DaemonLifecycleTest, ForegroundDaemonWritesItsOwnProcessIdToThePidFile) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    EXPECT_EQ(harness.readFile("run/RIZedezuv.pid"), std::to_string(harness.pid()) + "\n");
    // The start line and the identity line come first in the log.
    std::vector<std::string> lines = harness.logLines();
    std::regex startLine(R"(^\d{6} T\d{5,} L1 \*\*\* RIZedezuv Pro 2\.7\.3d, )"
                         R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}$)");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::regex_search(line, startLine);
    })) << harness.readLog();
    std::string ids =
        "uid = " + std::to_string(geteuid()) + ", euid = " + std::to_string(geteuid()) +
        ", gid = " + std::to_string(getegid()) + ", egid = " + std::to_string(getegid());
    EXPECT_TRUE(riz_test::anyLineContains(lines, ids)) << harness.readLog();
}

TEST_F(DaemonLifecycleTest, StdoutOptionSendsTheLogToStandardOutput) {
    ASSERT_TRUE(harness.start({"--stdout"})) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    EXPECT_EQ(harness.stop(), 0);
    std::string out = harness.readFile("daemon.out");
    EXPECT_NE(out.find("L1 *** RIZedezuv Pro 2.7.3d, "), std::string::npos) << out;
    EXPECT_NE(out.find("command: <noop>"), std::string::npos) << out;
    EXPECT_EQ(harness.readLog().find("RIZedezuv Pro"), std::string::npos);
}

TEST_F(DaemonLifecycleTest, UnwritablePidFileDoesNotStopTheStart) {
    harness.setEnv("pidFile", harness.root + "/no/such/directory/RIZedezuv.pid");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
}

TEST_F(DaemonLifecycleTest, TheLastConfigOptionWins) {
    // Only the file named by the last option carries the harness's port.
    harness.configFile = harness.root + "/alternative/config";
    ASSERT_TRUE(harness.startWithArguments(
        {"--config=" + harness.root + "/nowhere/config", "--fg", "--config=" + harness.configFile}))
        << harness.lastError();
}

TEST_F(DaemonLifecycleTest, SigtermEndsTheDaemonWithStatusZeroWhileClientsAreConnected) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(harness.stop(), 0);
    EXPECT_TRUE(harness.waitForLog("sigTermHandler: preparing for termination"));
}

TEST_F(DaemonLifecycleTest, SighupReopensTheLogAndKeepsTheConnections) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    std::string log = harness.logDir + "/log";
    std::string moved = harness.logDir + "/log.rotated";
    ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);

    harness.signal(SIGHUP);
    // The reopen creates the file again; the log's lock orders every later line after it.
    for (int i = 0; i < 500 && !harness.fileExists("log/log"); i++) usleep(10000);
    ASSERT_TRUE(harness.fileExists("log/log"));
    EXPECT_NE(riz_test::slurp(moved).find("sigHupHandler: reopening the log file"),
              std::string::npos);

    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    EXPECT_TRUE(harness.waitForLog("command: <noop>"));
    EXPECT_EQ(riz_test::slurp(moved).find("command: <noop>"), std::string::npos);
}

TEST_F(DaemonLifecycleTest, SigpipeIsOnlyLogged) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    harness.signal(SIGPIPE);
    EXPECT_TRUE(harness.waitForLog("sigPipeHandler: broken pipe"));
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
}

// A SIGTERM aimed at a single thread other than the main thread is deliberately left without
// effect (ending one thread from a signal would leave its locks held): the daemon goes on.
TEST_F(DaemonLifecycleTest, SigtermAimedAtAConnectionThreadLeavesTheDaemonRunning) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    for (pid_t task : threadsOf(harness.pid()))
        if (task != harness.pid()) syscall(SYS_tgkill, harness.pid(), task, SIGTERM);
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    EXPECT_FALSE(harness.hasEnded());
}

TEST_F(DaemonLifecycleTest, FaultSignalsWriteOneLineAndExitWithStatusZero) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes SIGSEGV, SIGBUS and SIGABRT for faults of its own
    // thread even when another process sent them, and may act on them itself (end the process,
    // or wait inside its own locks) before the daemon's handler runs: the other builds show it.
    GTEST_SKIP() << "fault signals sent from outside are the thread sanitizer's own business";
#endif
    struct Case {
        int signo;
        const char* line;
    };
    const Case cases[] = {
        {SIGSEGV, "sigSegvHandler: preparing for termination"},
        {SIGBUS, "sigBusHandler: preparing for termination"},
        {SIGABRT, "sigAbrtHandler: preparing for termination"},
    };
    for (const Case& c : cases) {
        Harness daemon;
        ASSERT_TRUE(daemon.start()) << daemon.lastError();
        daemon.signal(c.signo);
        for (int i = 0; i < 1000 && !daemon.hasEnded(); i++) usleep(10000);
        ASSERT_FALSE(daemon.running()) << c.line;
        EXPECT_EQ(daemon.exitStatus(), 0) << c.line;
        std::regex expected(std::string("(^|\n)\\d{6} T\\d{5,} L1 ") + c.line + "\n");
        EXPECT_TRUE(std::regex_search(daemon.readLog(), expected)) << daemon.readLog();
    }
}

namespace {

// True while pid names a process that has not ended (a zombie counts as ended).
bool processAlive(pid_t pid) {
    std::string stat = riz_test::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST_F(DaemonLifecycleTest, WithoutFgTheParentEndsAndTheChildRunsUnderThePidInThePidFile) {
    harness.writeConfiguration();
    ProgramResult parent = harness.runProgram(Harness::daemonPath(), {});
    EXPECT_EQ(parent.exitStatus, 0) << parent.err;
    ASSERT_TRUE(harness.waitForLog("listening on port " + std::to_string(harness.port)))
        << harness.readLog();
    pid_t daemon = std::stoi(harness.readFile("run/RIZedezuv.pid"));
    ASSERT_TRUE(processAlive(daemon));

    // After the fork the main thread carries the daemon's process id in its log lines.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, " T%05d L1 *** RIZedezuv Pro", static_cast<int>(daemon));
    EXPECT_NE(harness.readLog().find(stamp), std::string::npos) << harness.readLog();

    auto client = harness.openCommandConnection();
    EXPECT_TRUE(client);
    ::kill(daemon, SIGTERM);
    for (int i = 0; i < 1000 && processAlive(daemon); i++) usleep(10000);
    EXPECT_FALSE(processAlive(daemon));
    EXPECT_TRUE(harness.waitForLog("sigTermHandler: preparing for termination"));
}
