// End to end: faults around the real daemon. A client that vanishes during its greeting, its
// upload, its queue wait, its medium wait or the verification of its disc; a simulated writer tool
// that hangs, crashes, cannot open the device or reports SCSI errors; an image builder that fails.
// After each, the writer must be free and the next job must work. Finally the daemon is killed with
// SIGKILL while clients upload and is started again: the spool, its sessions and the store's
// counters must be consistent, and a reopened session must give exactly the files stored
// completely.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;
using riz_test::putFile;

namespace {

const std::vector<std::string> okLine = {"OK "};

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

class FaultTest : public DaemonTest {
protected:
    void SetUp() override {
        bin = riz_test::Harness::binDir();
        harness.setEnv("SIMDRIVE_STATE", harness.root + "/sim");
        harness.setEnv("SIMDRIVE_TICK", "0");
        harness.setEnv("SIMDRIVE_RATE", "0");
        ASSERT_EQ(ctl({"init"}), 0);
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.addConfigLine("waitForCD = 2");
        harness.writeAccount("anna", "secret");
        // The image builder fails while the file "mkisofs-fails" exists.
        std::string flaky = harness.addTool(
            "mkisofs-flaky", "#!/bin/sh\nif [ -e " + harness.root +
                                 "/mkisofs-fails ] && [ \"$1\" != -version ]; then\n"
                                 "  echo 'mkisofs: No space left on device. Cannot write' >&2\n"
                                 "  exit 1\nfi\nexec " +
                                 bin + "/mkisofs-dummy \"$@\"\n");
        harness.addConfigLine("mkisofsSimulationPath = " + flaky);
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }

    // A logged-in client with an open session that names the CD writer (drive 0).
    std::unique_ptr<Client> session(const std::string& name) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4") != okLine) return nullptr;
        if (finalOf(client->command("login anna secret")).rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession " + name) != okLine) return nullptr;
        if (client->command("setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201.") != okLine)
            return nullptr;
        return client;
    }

    // A fresh blank CD-R in the writer, then a complete burn that must succeed.
    void expectNextJobWorks(const std::string& after) {
        ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
        auto next = session("next");
        ASSERT_TRUE(next) << after;
        ASSERT_EQ(putFile(*next, "next.txt", "next\n"), "OK file stored") << after;
        std::vector<std::string> reply = next->command("burnSession", 120000);
        EXPECT_EQ(finalOf(reply), "OK cdrecord success")
            << "after " << after << "\n"
            << riz_test::joinLines(reply) << harness.readLog().substr(0, 30000);
    }

    std::string bin;
};

TEST_F(FaultTest, WriterToolFaultsEndTheJobAndFreeTheWriter) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    struct Case {
        std::vector<std::string> fault;
        bool fails;  // the job must fail (otherwise the server may recover by itself)
    };
    const std::vector<Case> cases = {
        {{"hang:cdrecord", "3"}, false},
        {{"hangwrite", "3"}, false},
        {{"crash:cdrecord"}, false},
        {{"noopen:cdrecord"}, false},
        {{"sense", "3", "0C", "00", "write error"}, true},
        {{"writeerror"}, true},
        {{"underrun"}, true},
        {{"highspeed"}, true},
    };
    for (const Case& c : cases) {
        std::string what = riz_test::joinLines(c.fault);
        ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
        std::vector<std::string> fault = {"fault", "0"};
        fault.insert(fault.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(ctl(fault), 0) << what;
        auto client = session("faulty");
        ASSERT_TRUE(client) << what;
        ASSERT_EQ(putFile(*client, "data.bin", std::string(300000, 'd')), "OK file stored");
        std::vector<std::string> reply = client->command("burnSession", 240000);
        ASSERT_TRUE(Client::isFinal(finalOf(reply))) << what << ": " << riz_test::joinLines(reply);
        if (c.fails) {
            EXPECT_EQ(finalOf(reply).rfind("ERR", 0), 0u)
                << what << ": " << riz_test::joinLines(reply);
        }
        ASSERT_EQ(ctl({"clear-faults", "0"}), 0);
        EXPECT_EQ(client->command("noop"), okLine) << what;
        client.reset();
        expectNextJobWorks(what);
    }
}

TEST_F(FaultTest, FailingImageBuilderEndsTheJobAndTheNextOneWorks) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    harness.writeFile("mkisofs-fails", "");
    auto client = session("noimage");
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", "a\n"), "OK file stored");
    std::vector<std::string> reply = client->command("burnSession", 120000);
    EXPECT_EQ(finalOf(reply).rfind("ERR", 0), 0u) << riz_test::joinLines(reply);
    EXPECT_EQ(client->command("noop"), okLine);
    std::vector<std::string> image = client->command("createImage", 60000);
    EXPECT_EQ(finalOf(image).rfind("ERR", 0), 0u) << riz_test::joinLines(image);
    EXPECT_EQ(client->command("noop"), okLine);
    client.reset();
    std::remove((harness.root + "/mkisofs-fails").c_str());
    expectNextJobWorks("a failing image builder");
}

TEST_F(FaultTest, ClientsVanishingAtEveryStageLeaveTheServerWhole) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // During the greeting, and right after the opening line.
    for (int i = 0; i < 5; i++) {
        auto early = harness.connect();
        ASSERT_TRUE(early->sendRaw(i % 2 ? "TUKP\n" : "TUK"));
        early->close();
    }
    // During an upload.
    {
        auto leaving = session("leaving");
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(leaving->sendRaw("putFile half.bin 1000000 644 0\n" + std::string(5000, 'x')));
        leaving->close();
    }
    // During the medium wait (no disc), and a second client during its queue wait behind it.
    ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
    ASSERT_EQ(ctl({"remove", "0"}), 0);
    auto holder = session("holder");
    ASSERT_TRUE(holder);
    ASSERT_EQ(putFile(*holder, "h.txt", "h\n"), "OK file stored");
    ASSERT_TRUE(holder->sendLine("burnSession"));
    std::string line;
    bool waiting = false;
    while (!waiting && holder->readLine(line, 30000))
        waiting = line.find("HINT writer reserved") == 0;
    ASSERT_TRUE(waiting) << harness.readLog().substr(0, 20000);
    auto queued = session("queued");
    ASSERT_TRUE(queued);
    ASSERT_EQ(putFile(*queued, "q.txt", "q\n"), "OK file stored");
    ASSERT_TRUE(queued->sendLine("burnSession"));
    bool ranked = false;
    while (!ranked && queued->readLine(line, 30000)) ranked = line.rfind("HINT rank", 0) == 0;
    EXPECT_TRUE(ranked);
    queued->close();
    holder->close();
    // The waits notice the end of input; the writer is free again.
    EXPECT_TRUE(harness.waitForLog("Server::~Server terminated"));
    expectNextJobWorks("clients vanishing");
    EXPECT_FALSE(exists(harness.spoolDir + "/anna-leaving/track001/half.bin") &&
                 harness.readFile("spool/anna-leaving/RIZedezuv.info").find("files=1") !=
                     std::string::npos)
        << "a half upload is not counted as a stored file";
}

TEST_F(FaultTest, ClientVanishingDuringTheVerificationEndsItAndFreesTheWriter) {
    // A verification that reports progress ten times a second for a minute while the file
    // "slow-verify" exists, and records how it ended.
    std::string verifier =
        harness.addTool("verifier",
                        "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\n"
                        "[ -e " +
                            harness.root +
                            "/slow-verify ] || { echo '1 MB total'; exit 0; }\n"
                            "trap 'echo stopped >> " +
                            harness.root +
                            "/verifier.log; exit 3' TERM\n"
                            "echo '600 MB total'\nn=0\nwhile [ $n -lt 600 ]; do n=$((n+1)); "
                            "echo \"$n MB, 0\"; sleep 0.1; done\necho finished >> " +
                            harness.root + "/verifier.log\n");
    harness.addConfigLine("verify = 2");
    harness.addConfigLine("verifySimulationPath = " + verifier);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    harness.writeFile("slow-verify", "");
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto leaving = session("verified");
    ASSERT_TRUE(leaving);
    ASSERT_EQ(putFile(*leaving, "v.txt", "verify me\n"), "OK file stored");
    ASSERT_EQ(leaving->command("setVerify"), okLine);
    ASSERT_TRUE(leaving->sendLine("burnSession"));
    std::vector<std::string> seen;
    std::string line;
    while (leaving->readLine(line, 60000)) {
        seen.push_back(line);
        if (line.rfind("DIVadovaz 2 MB", 0) == 0 || Client::isFinal(line)) break;
    }
    ASSERT_EQ(finalOf(seen).rfind("DIVadovaz 2 MB", 0), 0u) << riz_test::joinLines(seen);
    // Others are served while the verification runs, and after the client has gone.
    auto bystander = harness.openCommandConnection();
    ASSERT_TRUE(bystander);
    EXPECT_EQ(bystander->command("noop"), okLine);
    leaving->close();

    // The verification notices the end of the connection and is stopped: the job ends as a
    // cancelled verification does (quietly, the disc was written), with its history line.
    EXPECT_TRUE(harness.waitForLog("cancelling DIVadovaz...")) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("Server::~Server terminated"));
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid()))
        << riz_test::joinLines(riz_test::childProcesses(harness.pid()));
    EXPECT_EQ(harness.readFile("verifier.log"), "stopped\n");
    EXPECT_EQ(bystander->command("noop"), okLine);
    std::vector<std::string> history = riz_test::splitLines(harness.readFile("log/sessions"));
    ASSERT_EQ(history.size(), 1u) << riz_test::joinLines(history);
    EXPECT_NE(history[0].find(" S OK"), std::string::npos) << history[0];

    std::remove((harness.root + "/slow-verify").c_str());
    expectNextJobWorks("a client leaving during the verification");
    history = riz_test::splitLines(harness.readFile("log/sessions"));
    EXPECT_EQ(history.size(), 2u) << riz_test::joinLines(history);
}

TEST_F(FaultTest, KilledInTheMiddleOfUploadsTheRestartedServerHasConsistentSessions) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::unique_ptr<Client>> clients;
    const int count = 3;  // the default number of open sessions
    for (int i = 0; i < count; i++) {
        auto client = session("killed" + std::to_string(i));
        ASSERT_TRUE(client);
        ASSERT_EQ(putFile(*client, "complete.txt", "complete " + std::to_string(i) + "\n"),
                  "OK file stored");
        ASSERT_EQ(putFile(*client, "dir/second.bin", std::string(5000, 'b')), "OK file stored");
        // The third upload is cut off by the kill.
        ASSERT_TRUE(client->sendRaw("putFile cut.bin 2000000 644 0\n" +
                                    std::string(100000 * (i + 1), 'c')));
        clients.push_back(std::move(client));
    }
    ::usleep(300 * 1000);
    harness.signal(SIGKILL);
    for (int i = 0; i < 100 && !harness.hasEnded(); i++) ::usleep(100 * 1000);
    ASSERT_TRUE(harness.hasEnded());
    clients.clear();
    // A new log so that the start-up line of the second run is the one waited for.
    std::filesystem::rename(harness.logDir + "/log", harness.logDir + "/killed-run");
    ASSERT_TRUE(harness.start()) << harness.lastError();

    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setProtocol 4"), okLine);
    ASSERT_EQ(finalOf(client->command("login anna secret")).rfind("OK", 0), 0u);
    for (int i = 0; i < count; i++) {
        std::string name = "killed" + std::to_string(i);
        std::vector<std::string> info = client->command("getSessionInfo " + name);
        EXPECT_EQ(info, (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}))
            << name << ": " << riz_test::joinLines(info);
        std::vector<std::string> opened = client->command("openSession " + name);
        EXPECT_EQ(opened, (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}))
            << name << ": " << riz_test::joinLines(opened);
        std::string track = harness.spoolDir + "/anna-" + name + "/track001";
        EXPECT_EQ(harness.readFile("spool/anna-" + name + "/track001/complete.txt"),
                  "complete " + std::to_string(i) + "\n");
        EXPECT_TRUE(exists(track + "/dir/second.bin"));
        EXPECT_FALSE(exists(track + "/cut.bin")) << name << ": a cut upload must not be burned";
        ASSERT_EQ(client->command("closeSession"), okLine);
    }
    // The store's accounting of the spool matches what is there: a new upload into a
    // reopened session and a complete burn work.
    expectNextJobWorks("a killed daemon");
}
