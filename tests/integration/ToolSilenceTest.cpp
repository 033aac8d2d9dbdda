// End to end: no tool run holds a writer for ever, and a job whose client has gone never goes
// on to write. A table-of-contents query hangs without a word: a minute short of its silence
// limit the job still waits, past it the query is killed and the job ends with its time-out,
// and the writer works again. A client that leaves while its job waits for such a query has
// its job ended before anything is written.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::finalOf;
using riz_test::joinLines;
using riz_test::linesWithin;
using riz_test::moveClock;
using riz_test::writerCommand;

class ToolSilenceTest : public riz_test::SimulatedDrives {
protected:
    // The table of every disc is read before it is written.
    ToolSilenceTest() : SimulatedDrives(2, {"writeProtection = on"}) {}

    void SetUp() override {
        SimulatedDrives::SetUp();
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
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
    auto client = sessionOn(1, "hung-toc");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLine("burnSession"));
    std::vector<std::string> reply;
    ASSERT_TRUE(waitForStall(*client, reply)) << joinLines(reply);
    ASSERT_FALSE(riz_test::childProcesses(harness.pid()).empty()) << "the query runs";

    ASSERT_EQ(moveClock(harness, 60).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> early = linesWithin(*client, 2500);
    ASSERT_FALSE(!early.empty() && Client::isFinal(early.back())) << joinLines(early);
    ASSERT_EQ(moveClock(harness, 61).rfind("OK clock offset", 0), 0u);
    for (const std::string& line : client->readUntilFinal(30000)) reply.push_back(line);
    EXPECT_EQ(finalOf(reply), "ERR cdrecord -toc timeout") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000))
        << joinLines(riz_test::childProcesses(harness.pid()));
    EXPECT_TRUE(reallyBlank("0")) << "nothing was written";
    client.reset();

    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto next = sessionOn(1, "after-hung-toc");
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
    auto client = sessionOn(1, "departed");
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

class VerifySilenceTest : public riz_test::SimulatedDrives {
protected:
    VerifySilenceTest() : SimulatedDrives(2, {"verify = 2"}) {}

    void SetUp() override {
        SimulatedDrives::SetUp();
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
        // Reports a total, then falls silent for an hour; says how it ended.
        verifier = harness.addTool(
            "silent-verifier",
            "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\ntrap 'echo stopped >> " +
                harness.root +
                "/verifier.log; exit 3' TERM\necho '1 MB total'\n"
                "n=0\nwhile [ $n -lt 3600 ]; do sleep 1; n=$((n+1)); done\n");
    }

    // A burn with verification on the CD writer, read up to the verification's first line.
    std::unique_ptr<Client> burnUntilVerifying(const std::string& name) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        if (finalOf(client->command("login anna secret")).rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession " + name).back() != "OK ") return nullptr;
        client->sendRaw("putFile v.txt 9 644 1200000000\nverify me");
        if (finalOf(client->readUntilFinal()) != "OK file stored") return nullptr;
        if (client->command(writerCommand(*client, 1)).back() != "OK ") return nullptr;
        if (client->command("setVerify").back() != "OK ") return nullptr;
        if (!client->sendLine("burnSession")) return nullptr;
        std::string line;
        while (client->readLine(line, 60000)) {
            if (line == "DIVadovaz 1 MB total") return client;
            seen.push_back(line);
            if (Client::isFinal(line)) return nullptr;
        }
        return nullptr;
    }

    std::string verifier;
    std::vector<std::string> seen;  // what came before the verification
};

TEST_F(VerifySilenceTest, SilentVerificationEndsAtItsLimitOrOnCancel) {
    ASSERT_TRUE(startDaemon(verifier)) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto client = burnUntilVerifying("silent");
    ASSERT_TRUE(client) << joinLines(seen) << harness.readLog().substr(0, 30000);
    ASSERT_EQ(moveClock(harness, 540).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> early = linesWithin(*client, 2500);
    ASSERT_FALSE(!early.empty() && Client::isFinal(early.back())) << joinLines(early);
    ASSERT_EQ(moveClock(harness, 61).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> reply = client->readUntilFinal(30000);
    EXPECT_EQ(finalOf(reply), "ERR verify timeout") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000));
    EXPECT_EQ(harness.readFile("verifier.log"), "stopped\n");
    client.reset();

    // A cancel stops a silent verification at once; the disc was written, so the job ends well.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    client = burnUntilVerifying("cancelled");
    ASSERT_TRUE(client) << joinLines(seen);
    ASSERT_TRUE(client->sendLine("cancel"));
    reply = client->readUntilFinal(30000);
    EXPECT_TRUE(riz_test::anyLineContains(reply, "300 cancelled")) << joinLines(reply);
    EXPECT_EQ(finalOf(reply), "OK cdrecord success") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000));
    EXPECT_EQ(harness.readFile("verifier.log"), "stopped\nstopped\n");
    riz_test::reportFigures(
        "silent verify program: clock moved 540 s (still waiting), then 61 s: \"ERR verify "
        "timeout\", program stopped; a cancel during its silence stops it at once");
}

class SlowMailTest : public riz_test::SimulatedDrives {
protected:
    SlowMailTest() : SimulatedDrives(2, {"eMailOnError = admin@example.org"}) {}
};

TEST_F(SlowMailTest, SlowMailProgramHoldsNoJob) {
    // The notice is taken in at once, then the program takes a minute to deliver it.
    harness.addTool("mail", "#!/bin/sh\ncat >> " + harness.root + "/mails\nsleep 60\n");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "writeerror"}), 0);
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    ASSERT_EQ(finalOf(client->command("login anna secret")).rfind("OK", 0), 0u);
    ASSERT_EQ(client->command("newSession failing").back(), "OK ");
    client->sendRaw("putFile f.txt 5 644 1200000000\nfails");
    ASSERT_EQ(finalOf(client->readUntilFinal()), "OK file stored");
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    // The reply must come long before the mail program ends.
    std::vector<std::string> reply = client->command("burnSession", 20000);
    EXPECT_EQ(finalOf(reply).rfind("ERR ", 0), 0u) << joinLines(reply);
    EXPECT_EQ(client->command("noop").back(), "OK ");
    std::string mails;
    for (int i = 0; i < 200 && mails.find(" anna S ") == std::string::npos; i++) {
        ::usleep(50 * 1000);
        mails = harness.readFile("mails");
    }
    EXPECT_NE(mails.find(" anna S "), std::string::npos) << mails;
    riz_test::reportFigures("a mail program taking 60 s: the failed job answered \"" +
                            finalOf(reply) + "\" at once, the notice was delivered beside it");
}

class CopySilenceTest : public riz_test::SimulatedDrives {
protected:
    void SetUp() override {
        SimulatedDrives::SetUp();
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
    }

    // A copy of the master in drive 0 to a CD-R in drive 1 whose write stalls half-way; read up
    // to the stall.
    std::unique_ptr<Client> copyUntilStalled() {
        if (ctl({"load-image", "0", "CD-R", iso}) != 0) return nullptr;
        if (ctl({"insert", "1", "CD-R"}) != 0) return nullptr;
        if (ctl({"fault", "1", "hangwrite"}) != 0) return nullptr;
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        client->command("login anna secret");
        if (client->command(writerCommand(*client, 2)).back() != "OK ") return nullptr;
        if (!client->sendLine("burnCopy")) return nullptr;
        std::string line;
        for (int i = 0; i < 600 && !ctlOut({"faults", "1"}).empty(); i++) {
            if (client->readLine(line, 100) && Client::isFinal(line)) return nullptr;
        }
        while (client->readLine(line, 1500)) {
            if (Client::isFinal(line)) return nullptr;
        }
        return client;
    }
};

TEST_F(CopySilenceTest, SilentCopyEndsAtItsLimitOrOnCancelAndFreesBothDrives) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = copyUntilStalled();
    ASSERT_TRUE(client);
    ASSERT_EQ(moveClock(harness, 840).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> early = linesWithin(*client, 2500);
    ASSERT_FALSE(!early.empty() && Client::isFinal(early.back())) << joinLines(early);
    ASSERT_EQ(moveClock(harness, 61).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> reply = client->readUntilFinal(30000);
    EXPECT_EQ(finalOf(reply), "ERR cdrecord timeout") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000));
    client.reset();

    // Both drives are free: the next copy starts, and a cancel during its silence stops it.
    client = copyUntilStalled();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLine("cancel"));
    reply = client->readUntilFinal(20000);
    EXPECT_EQ(finalOf(reply), "ERR copy cancelled") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000));
    EXPECT_EQ(client->command("noop").back(), "OK ");
    riz_test::reportFigures(
        "silent copy: clock moved 840 s (still waiting), then 61 s: \"ERR cdrecord timeout\", "
        "both drives free; a cancel during a silent copy: \"" +
        finalOf(reply) + "\"");
}

// cdrecord says nothing while it blanks, so its limit follows the blanking estimate: a drive
// silent for twice the estimate and ten minutes more counts as hung. A fast blank is estimated
// at (240 / speed + 9) * 1.2 s, at most 298 s (1x): its limit lies between 600 and 1196 s
// whatever the speed.
TEST_F(ToolSilenceTest, HungBlankingIsStoppedAtItsLimitAndTheWriterWorksAgain) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-RW"}), 0);
    ASSERT_EQ(ctl({"fault", "0", "hangblank"}), 0);
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    ASSERT_EQ(finalOf(client->command("login anna secret")).rfind("OK", 0), 0u);
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    ASSERT_TRUE(client->sendLine("blank fast"));
    std::vector<std::string> reply;
    for (int i = 0; i < 600 && !ctlOut({"faults", "0"}).empty(); i++) {
        std::vector<std::string> more = linesWithin(*client, 100);
        reply.insert(reply.end(), more.begin(), more.end());
        ASSERT_FALSE(!reply.empty() && Client::isFinal(reply.back())) << joinLines(reply);
    }
    ASSERT_TRUE(ctlOut({"faults", "0"}).empty()) << "the blanking never started";

    ASSERT_EQ(moveClock(harness, 500).rfind("OK clock offset", 0), 0u);
    // The estimated progress goes on every second; for 2.5 s no final reply may come.
    std::vector<std::string> early;
    for (int tick = 0; tick < 25; tick++) {
        std::string line;
        if (!client->readLine(line, 100)) continue;
        early.push_back(line);
        ASSERT_FALSE(Client::isFinal(line)) << joinLines(early);
    }
    ASSERT_EQ(moveClock(harness, 1300).rfind("OK clock offset", 0), 0u);
    for (const std::string& line : client->readUntilFinal(30000)) reply.push_back(line);
    EXPECT_EQ(finalOf(reply), "ERR cdrecord timeout") << joinLines(reply);
    EXPECT_TRUE(riz_test::waitForNoChildren(harness.pid(), 10000))
        << joinLines(riz_test::childProcesses(harness.pid()));
    client.reset();

    auto next = harness.openCommandConnection();
    ASSERT_TRUE(next);
    next->command("setProtocol 4");
    next->command("login anna secret");
    ASSERT_EQ(next->command(writerCommand(*next, 1)).back(), "OK ");
    std::vector<std::string> done = next->command("blank fast", 60000);
    EXPECT_EQ(finalOf(done), "OK cdrecord success") << joinLines(done);
    riz_test::reportFigures(
        "hung cdrecord blank=fast: clock moved 500 s (job still waiting), "
        "then 1300 s: \"" +
        finalOf(reply) + "\", tool killed, next blank \"" + finalOf(done) + "\"");
}
