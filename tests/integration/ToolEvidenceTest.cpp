// End to end: a job succeeds only on the tools' evidence. A table of contents that cannot be read
// (cdrecord crashes or prints garbage on a written disc) ends the job before anything is written;
// a writing tool that crashes, or ends well after printing garbage or nothing, fails the job with
// a message naming its last lines; a verify program that fails silently gives a clear error. In
// every case the history must not say "OK" and the disc must be as the tools left it.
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
using riz_test::putFile;
using riz_test::writerCommand;

class ToolEvidenceTest : public riz_test::SimulatedDrives {
protected:
    explicit ToolEvidenceTest(std::vector<std::string> settings = {})
        : SimulatedDrives(2, std::move(settings)) {}

    // The history line of the last job, "" when there is none.
    std::string lastHistoryLine() {
        std::vector<std::string> lines = riz_test::splitLines(harness.readFile("log/sessions"));
        return lines.empty() ? "" : lines.back();
    }

    // A burn on the CD writer (drive 0) of a fresh session that must work.
    void expectNextBurnWorks(const std::string& after) {
        ASSERT_EQ(ctl({"clear-faults", "0"}), 0);
        ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
        auto next = sessionOn(1, "next");
        ASSERT_TRUE(next) << after;
        std::vector<std::string> reply = next->command("burnSession", 120000);
        EXPECT_EQ(finalOf(reply), "OK cdrecord success") << after << "\n" << joinLines(reply);
    }
};

class TableOfContentsTest : public ToolEvidenceTest {
protected:
    // With write protection the server reads the table of every disc before it writes.
    TableOfContentsTest() : ToolEvidenceTest({"writeProtection = on"}) {}
};

TEST_F(TableOfContentsTest, UnreadableTableEndsTheJobAndLeavesTheDiscAlone) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    for (const char* fault : {"toccrash", "tocgarbage"}) {
        SCOPED_TRACE(fault);
        // A disc with one session, open for the next.
        ASSERT_EQ(ctl({"load-image", "0", "CD-R", iso, "open"}), 0);
        std::string before = riz_test::slurp(disc("0"));
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(ctl({"clear-runs", "0"}), 0);
        ASSERT_EQ(ctl({"fault", "0", fault}), 0);
        auto client = sessionOn(1, std::string("toc-") + fault);
        ASSERT_TRUE(client);
        std::vector<std::string> reply = client->command("burnSession", 120000);
        EXPECT_EQ(finalOf(reply), "ERR cannot read the table of contents")
            << joinLines(reply) << harness.readLog().substr(0, 20000);
        // Nothing was written: no writing run, the disc's bytes as they were.
        EXPECT_EQ(runsOf("0", "-data"), "");
        EXPECT_TRUE(riz_test::slurp(disc("0")) == before) << "the disc was changed";
        EXPECT_EQ(client->command("noop").back(), "OK ");
        riz_test::reportFigures(std::string("unreadable table of contents (") + fault + "): \"" +
                                finalOf(reply) + "\", disc unchanged");
    }
    expectNextBurnWorks("an unreadable table of contents");
}

class WritingEvidenceTest : public ToolEvidenceTest {
protected:
    void SetUp() override {
        ToolEvidenceTest::SetUp();
        if (HasFatalFailure()) return;
        // cdrecord writes as the file "write-run" says (a shell fragment), every other run is the
        // simulated drive's.
        std::string tool = harness.toolDir + "/cdrecord";
        ASSERT_EQ(::unlink(tool.c_str()), 0);
        harness.addTool("cdrecord", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -data ] && [ -e " +
                                        harness.root + "/write-run ] && . " + harness.root +
                                        "/write-run; done\nexec " + bin +
                                        "/cdrecord-dummy \"$@\"\n");
    }
};

TEST_F(WritingEvidenceTest, ToolThatCrashesOrProvesNothingFailsTheJob) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    struct Case {
        const char* what;
        int writer;            // 1 the CD writer, 2 the DVD writer
        const char* medium;    // put into its drive
        const char* writeRun;  // cdrecord's write, or null for the simulated one
        const char* fault;     // a fault of the drive, or null
        const char* expected;  // the final reply
    } cases[] = {
        {"cdrecord prints garbage and exits 0", 1, "CD-R", "echo '#### garbled output'\nexit 0\n",
         nullptr, "ERR unknown cdrecord error: #### garbled output (exit status 0)"},
        {"cdrecord prints nothing and exits 0", 1, "CD-R", "exit 0\n", nullptr,
         "ERR unknown cdrecord error: no output (exit status 0)"},
        {"cdrecord crashes while writing", 1, "CD-R",
         "echo 'Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session.'\n"
         "kill -SEGV $$\n",
         nullptr,
         "ERR unknown cdrecord error: Starting to write CD/DVD at speed  48.0 in real TAO mode "
         "for multi session. (killed by signal 11)"},
        {"growisofs crashes", 2, "DVD+R", nullptr, "crash:growisofs",
         "ERR growisofs failed (killed by signal 11): no output"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string drive = std::to_string(c.writer - 1);
        ASSERT_EQ(ctl({"insert", drive, c.medium}), 0);
        std::string writeRun = harness.root + "/write-run";
        if (c.writeRun != nullptr) harness.writeFile("write-run", c.writeRun);
        if (c.fault != nullptr) {
            ASSERT_EQ(ctl({"fault", drive, c.fault}), 0);
        }
        auto client = sessionOn(c.writer, "evidence" + std::to_string(++number));
        ASSERT_TRUE(client);
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ::unlink(writeRun.c_str());
        EXPECT_EQ(finalOf(reply), c.expected) << joinLines(reply);
        std::string history = lastHistoryLine();
        EXPECT_EQ(history.find(" OK"), std::string::npos) << history;
        std::string recorded = std::string(c.expected).substr(4);
        for (char& ch : recorded) ch = ch == ' ' ? '_' : ch;
        EXPECT_NE(history.find(recorded), std::string::npos) << history;
        EXPECT_TRUE(reallyBlank(drive)) << "nothing was written";
        EXPECT_EQ(client->command("noop").back(), "OK ");
        riz_test::reportFigures(std::string("no success without evidence: ") + c.what + ": \"" +
                                finalOf(reply) + "\"");
    }
    expectNextBurnWorks("tools without evidence");
}

class SilentVerifyFailureTest : public ToolEvidenceTest {
protected:
    SilentVerifyFailureTest() : ToolEvidenceTest({"verify = 2"}) {}
};

TEST_F(SilentVerifyFailureTest, VerifyProgramFailingWithoutAMessageGivesAClearError) {
    std::string verifier = harness.addTool(
        "silent-verifier", "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\nexit 3\n");
    ASSERT_TRUE(startDaemon(verifier)) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto client = sessionOn(1, "verified");
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setVerify").back(), "OK ");
    std::vector<std::string> reply = client->command("burnSession", 120000);
    EXPECT_EQ(finalOf(reply), "ERR verify failed (exit status 3): no output") << joinLines(reply);
    std::string history = lastHistoryLine();
    EXPECT_NE(history.find(" S verify_failed_(exit_status_3):_no_output"), std::string::npos)
        << history;
}
