// End to end: the verification after a write, through the real daemon on a simulated CD
// writer: the real verify program comparing the session with the disc it reads back (the disc
// file is the writer's raw device), a disc that differs, and stand-ins of the program for a run
// with several differences and for a run the client cancels while it goes on.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::writerCommand;

class VerifyJobTest : public riz_test::SimulatedDrives {
protected:
    VerifyJobTest() : SimulatedDrives(2, {"verify = 2"}) {}

    // A logged-in connection with a session of one directory and verification on, for the CD
    // writer (drive 1), which holds a blank CD-R.
    std::unique_ptr<Client> verifiedSession(const std::string& contents) {
        if (ctl({"insert", "0", "CD-R"}) != 0) return nullptr;
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        client->command("login anna secret");
        if (client->command("newSession verified").back() != "OK ") return nullptr;
        std::string put = "putFile dir/data.bin " + std::to_string(contents.size()) +
                          " 644 1200000000\n" + contents;
        if (!client->sendRaw(put) || client->readUntilFinal().back() != "OK file stored")
            return nullptr;
        if (client->command(writerCommand(*client, 1)).back() != "OK ") return nullptr;
        if (client->command("setVerify").back() != "OK ") return nullptr;
        return client;
    }
};

TEST_F(VerifyJobTest, TheRealProgramPassesAnIntactDisc) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = verifiedSession(std::string(400000, 'v'));
    ASSERT_TRUE(client);
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    for (const char* line : {"HINT verifying", "HINT reload medium", "HINT reload medium done",
                             "DIVadovaz 1 MB total", "HINT percentDone "}) {
        EXPECT_TRUE(anyLineContains(reply, line)) << line << "\n" << riz_test::joinLines(reply);
    }
    EXPECT_FALSE(anyLineContains(reply, "DIVadovaz error:")) << riz_test::joinLines(reply);
    // The test read went to the server's own directory, never to a shared one.
    std::string runs = ctlOut({"runs", "0"});
    EXPECT_NE(runs.find("sectors=0-1\tf=" + harness.spoolDir + "/"), std::string::npos) << runs;
}

TEST_F(VerifyJobTest, TheRealProgramFindsAChangedByte) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = verifiedSession(std::string(1500000, 'w'));
    ASSERT_TRUE(client);
    ASSERT_EQ(ctl({"fault", "0", "verifydiff"}), 0);
    std::vector<std::string> reply = client->command("burnSession", 120000);
    EXPECT_EQ(reply.back(), "ERR 1 verify errors")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "DIVadovaz error:")) << riz_test::joinLines(reply);
    EXPECT_NE(harness.readFile("log/sessions").find(" S 1_verify_errors\n"), std::string::npos)
        << harness.readFile("log/sessions");
}

TEST_F(VerifyJobTest, EveryErrorLineCounts) {
    std::string verifier = harness.addTool(
        "verifier",
        "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\n"
        "printf '2 MB total\\n1 MB, 1\\nerror: /dir/a differs\\nerror: /dir/b differs\\n"
        "error: /dir/c missing\\n2 MB, 2\\n'\nexit 0\n");
    ASSERT_TRUE(startDaemon(verifier)) << harness.lastError();
    auto client = verifiedSession("three\n");
    ASSERT_TRUE(client);
    std::vector<std::string> reply = client->command("burnSession", 120000);
    EXPECT_EQ(reply.back(), "ERR 3 verify errors")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "HINT percentDone 50")) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "DIVadovaz error: /dir/c missing"))
        << riz_test::joinLines(reply);
}

TEST_F(VerifyJobTest, ClientCancelStopsTheProgram) {
    // A long comparison that reports progress until it is stopped.
    std::string verifier =
        harness.addTool("verifier",
                        "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\n"
                        "trap 'echo stopped >> " +
                            harness.root +
                            "/verifier.log; exit 3' TERM\n"
                            "echo '600 MB total'\nn=0\nwhile [ $n -lt 600 ]; do n=$((n+1)); "
                            "echo \"$n MB, 0\"; sleep 0.1; done\necho finished >> " +
                            harness.root + "/verifier.log\n");
    ASSERT_TRUE(startDaemon(verifier)) << harness.lastError();
    auto client = verifiedSession("cancel me\n");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLine("burnSession"));
    std::vector<std::string> reply;
    std::string line;
    while (client->readLine(line, 60000)) {
        reply.push_back(line);
        if (line.rfind("DIVadovaz 2 MB", 0) == 0 || Client::isFinal(line)) break;
    }
    ASSERT_TRUE(anyLineContains(reply, "DIVadovaz 2 MB")) << riz_test::joinLines(reply);
    ASSERT_TRUE(client->sendLine("cancel"));
    for (const std::string& rest : client->readUntilFinal(30000)) reply.push_back(rest);
    // A cancelled verification ends quietly: the disc was written.
    EXPECT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("cancelling DIVadovaz...")) << harness.readLog();
    EXPECT_FALSE(anyLineContains(reply, "DIVadovaz 600 MB, 0")) << riz_test::joinLines(reply);
    std::string log = harness.readFile("verifier.log");
    EXPECT_EQ(log, "stopped\n") << log;
}
