// The DVD runs on a writer slot held by the test thread, on the connection's channel, against
// scripted tools that record how they were called: formatting before the write (blank rewritable,
// forced, none), the three growisofs runs when the writer cannot be opened, the errors of a
// run, the closing time-out that ends a run as finished, the environment growisofs gets, DVD
// blanking in a private empty directory, and the writer state lines for waiting clients.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/Blank.h"
#include "jobs/GrowisofsRun.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionFixture.h"
#include "tests/support/FileText.h"

namespace {

using Lines = std::vector<std::string>;
// The source kind of a copy job: the disc in another drive is written directly.
constexpr int fromDisc = 0;

using riz_test::readFile;

Lines splitLines(const std::string& text) {
    Lines lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool anyLineIs(const Lines& lines, const std::string& wanted) {
    for (const std::string& line : lines) {
        if (line == wanted) return true;
    }
    return false;
}

// growisofs' last line of a run that wrote its data.
const std::string written = "echo 'builtin_dd: 16*2KB out @ average 4.0x1385KBps'\n";

}  // namespace

class DvdWritingTest : public ConnectionFixture {
protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        // Every tool appends its arguments to "runs" and then does what its script says.
        setGrowisofs(written + "exit 0\n");
        setFormat("exit 0\n");
        loadConfiguration("simulation = on\nDVDSupport = on\ngrowisofsSimulationPath = " + root +
                          "/growisofs\ndvd+rw-formatSimulationPath = " + root +
                          "/format\nmkisofsSimulationPath = /usr/bin/genisoimage\nspoolDir = " +
                          root + "/spool\n");
        addWriter(0, "0,1,0", "/dev/sr1", "SIMDRIVE DVD+-RW SD-1620 2.10").DVDplusR = 16;
        addWriter(1, "0,0,0", "/dev/sr0", "SIMDRIVE CD-RW SC-5224 1.00").DVDplusR = 16;
        // The runs read the settings published last, as after a reload.
        publish();

        openConnection();
        server->showMkisofs = true;
        ASSERT_TRUE(claimWriterSlot(0, server.get(), 0));
        medium().mediumType.assign("DVD+R");
        medium().blankState = 1;
    }

    void TearDown() override {
        // The slots are shared by the whole test program: leave them as a fresh process has them.
        for (int i = 0; i < 3; i++) {
            releaseWriterSlot(i);
            writerSlot(i).medium.reset();
            writerSlot(i).percentDone = 0;
            writerSlot(i).fifoFill = 100;
            writerSlot(i).timeMark = 0;
        }
        GrowisofsRun::setToolTimeouts(120, 300);
        unsetenv("MKISOFS");
        unsetenv("GENISOIMAGE");
        run.reset();
        ConnectionFixture::TearDown();
    }

    void setTool(const std::string& name, const std::string& body) {
        writeScript(name, "echo \"" + name + " $*\" >> " + root + "/runs\n" + body);
    }
    void setGrowisofs(const std::string& body) { setTool("growisofs", body); }
    void setFormat(const std::string& body) { setTool("format", body); }
    Lines runs() { return splitLines(readFile(root + "/runs")); }
    void clearRuns() { unlink((root + "/runs").c_str()); }

    MediumRecord& medium() { return writerSlot(0).medium; }

    // One run object of the DVD write on the test thread's writer (slot 0) with the settings
    // published last, copying from the drive of slot 1 (source kind 0: no session is needed for
    // the runs under test).
    GrowisofsRun& growisofsRun() {
        run.reset(new GrowisofsRun(*server, *channel, 0, server->options, jobSettings(), 1));
        return *run;
    }

    // The blanking of the disc in slot 0 as a job started now does it.
    void blank(const char* mode) { run_cdrecordBlank(*server, *channel, 0, jobSettings(), mode); }

    std::unique_ptr<GrowisofsRun> run;
};

TEST_F(DvdWritingTest, RewritableDiscsAreFormattedWhenBlankOrWhenAsked) {
    setFormat("printf '* formatting .12.3%%\\b\\b\\b\\b\\b100.0%%\\n' >&2\n");
    const std::string write = "growisofs -Z /dev/sr1=/dev/sr0 -use-the-force-luke=notray";
    struct Case {
        const char* type;
        int blank;
        bool format;
        Lines runs;
    } cases[] = {
        {"DVD+RW", 1, false, {"format /dev/sr1", write}},
        {"DVD-RW", 1, false, {"format /dev/sr1", write}},
        {"DVD+RW", 0, false, {write}},
        {"DVD+R", 1, false, {write}},
        {"DVD+R", 0, true, {"format -force /dev/sr1", write + ",tty"}},
    };
    for (const Case& c : cases) {
        clearRuns();
        replies();
        medium().mediumType.assign(c.type);
        medium().blankState = c.blank;
        server->options.format = c.format;
        EXPECT_EQ(thrownBy([&] { growisofsRun().write(fromDisc); }), "") << c.type;
        EXPECT_EQ(runs(), c.runs) << c.type << " blank " << c.blank;
        Lines lines = replies();
        if (c.runs.size() == 2) {
            EXPECT_TRUE(anyLineIs(lines, "HINT dvd-format started")) << c.type;
            EXPECT_TRUE(anyLineIs(lines, "HINT percentDone 12.300000")) << c.type;
            EXPECT_TRUE(anyLineIs(lines, "HINT percentDone 100.000000")) << c.type;
        }
        EXPECT_TRUE(anyLineIs(lines, "HINT growisofs started")) << c.type;
    }
}

TEST_F(DvdWritingTest, WriterThatCannotBeOpenedIsTriedThreeTimes) {
    const std::string noOpen =
        "echo ':-( unable to open64(\"/dev/sr1\",O_RDONLY): No such device' >&2\nexit 130\n";
    setGrowisofs(noOpen);
    EXPECT_EQ(thrownBy([&] { growisofsRun().write(fromDisc); }), "unable to open /dev/sr1");
    EXPECT_EQ(runs().size(), 3u);

    // The second run gets through.
    clearRuns();
    setGrowisofs("[ -f " + root + "/tried ] && { " + written + "exit 0; }\ntouch " + root +
                 "/tried\n" + noOpen);
    EXPECT_EQ(thrownBy([&] { growisofsRun().write(fromDisc); }), "");
    EXPECT_EQ(runs().size(), 2u);

    // Any other failure is not retried.
    clearRuns();
    setGrowisofs("echo ':-( media is not appendable' >&2\nexit 5\n");
    EXPECT_EQ(thrownBy([&] { growisofsRun().write(fromDisc); }),
              "growisofs [media is not appendable]");
    EXPECT_EQ(runs().size(), 1u);
}

// growisofs that reloaded the tray itself spares the verification its own reload; a run
// without that line leaves the reload to the verification.
TEST_F(DvdWritingTest, TrayReloadedByGrowisofsIsRemembered) {
    struct Case {
        std::string script;
        bool reloadLeft;
    } cases[] = {
        {"echo '/dev/sr1: reloading tray' >&2\n" + written + "exit 0\n", false},
        {written + "exit 0\n", true},
    };
    for (const Case& c : cases) {
        setGrowisofs(c.script);
        EXPECT_EQ(thrownBy([&] { growisofsRun().write(fromDisc); }), "") << c.script;
        EXPECT_EQ(!run->reloadedTray(), c.reloadLeft) << c.script;
    }
}

TEST_F(DvdWritingTest, RunErrorsAndResults) {
    struct Case {
        std::string script;
        const char* thrown;
    } cases[] = {
        {"echo ':-( media is not appendable' >&2\nexit 0\n", "growisofs [media is not appendable]"},
        {"echo ':-( media is not appendable' >&2\n" + written + "exit 0\n", ""},
        {"echo ':-( next session would cross 4GB boundary, aborting...' >&2\nexit 0\n",
         ":-( next session would cross 4GB boundary, aborting..."},
        {"echo ':-( unable to pread64(2) primary volume descriptor: Input/output error' >&2\n"
         "echo '    you most likely want to use -Z option.' >&2\nexit 150\n",
         "    you most likely want to use -Z option."},
        {"exit 1\n", "growisofs failed"},
        {"exit 144\n", "growisofs failed (exit status 144): no output"},
        {"kill -SEGV $$\n", "growisofs failed (killed by signal 11): no output"},
    };
    for (const Case& c : cases) {
        setGrowisofs(c.script);
        EXPECT_EQ(thrownBy([&] { growisofsRun().runOnce(fromDisc); }), c.thrown) << c.script;
    }
}

TEST_F(DvdWritingTest, SilenceWhileClosingEndsTheRunAsFinished) {
    GrowisofsRun::setToolTimeouts(30, 1);
    setGrowisofs(
        "echo '  2147483648/4294967296 (50.0%) @4.0x, remaining 0:03 RBU 100.0% UBU 99.0%'\n"
        "echo '/dev/sr1: writing lead-out' >&2\nexec sleep 60\n");
    EXPECT_EQ(thrownBy([&] { growisofsRun().runOnce(fromDisc); }), "");
    Lines lines = replies();
    EXPECT_TRUE(anyLineIs(lines, "HINT fixating"));
    EXPECT_TRUE(anyLineIs(lines, "HINT percentDone 50.000000"));
    EXPECT_TRUE(anyLineIs(
        lines, "HINT capacity 4590208 4590208 " + std::to_string(2 * (2295104 - 1048576))));
    EXPECT_EQ(writerSlot(0).state.load(), WriterSlot::stateFixating);
    EXPECT_EQ(medium().remainingBlocks, 2295104 - 1048576);

    // Silence before the disc is closed is a hung tool.
    GrowisofsRun::setToolTimeouts(1, 30);
    setGrowisofs("exec sleep 60\n");
    EXPECT_EQ(thrownBy([&] { growisofsRun().runOnce(fromDisc); }), "growisofs timeout");
    setFormat("exec sleep 60\n");
    EXPECT_EQ(thrownBy([&] { growisofsRun().format(false); }), "run_DVDplusRW_format timeout");
}

TEST_F(DvdWritingTest, ImageBuilderNamedInTheEnvironmentAndNoSudoMarker) {
    setenv("SUDO_COMMAND", "/bin/sh", 1);
    setenv("MKISOFS", "/somewhere/else", 1);
    setGrowisofs("echo \"env ${MKISOFS}|${GENISOIMAGE}|${SUDO_COMMAND-none}\" >> " + root +
                 "/runs\n" + written);
    EXPECT_EQ(thrownBy([&] { growisofsRun().runOnce(fromDisc); }), "");
    Lines recorded = runs();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1], "env /usr/bin/genisoimage|/usr/bin/genisoimage|none");
}

TEST_F(DvdWritingTest, BlankingRewritableDvds) {
    // The empty image's directory must exist while growisofs runs; it is gone afterwards.
    setGrowisofs("[ $# -ge 3 ] && [ -d \"$3\" ] && echo \"dir $3\" >> " + root +
                 "/runs\necho '  2147483648/4294967296 (50.0%) @4.0x'\n");
    server->options.medium.assign("DVD-RW");
    server->options.speed = 2;
    EXPECT_EQ(thrownBy([&] { blank("fast"); }), "");
    Lines recorded = runs();
    ASSERT_EQ(recorded.size(), 2u);
    std::string prefix = "growisofs -Z /dev/sr1 " + root + "/spool/blank-";
    EXPECT_EQ(recorded[0].rfind(prefix, 0), 0u) << recorded[0];
    EXPECT_NE(recorded[0].find(" -use-the-force-luke -speed=2"), std::string::npos);
    std::string directory = recorded[1].substr(4);
    EXPECT_EQ(directory.rfind(root + "/spool/blank-", 0), 0u);
    struct stat info;
    EXPECT_NE(stat(directory.c_str(), &info), 0) << directory;
    Lines lines = replies();
    EXPECT_TRUE(anyLineIs(lines, "HINT growisofs started"));
    EXPECT_TRUE(anyLineIs(lines, "HINT percentDone 50.000000"));
    EXPECT_EQ(writerSlot(0).percentDone.load(), 50);
    EXPECT_EQ(writerSlot(0).state.load(), WriterSlot::stateBlanking);

    clearRuns();
    server->options.medium.assign("DVD+RW");
    server->options.speed = 0;
    server->options.laserOff = true;
    EXPECT_EQ(thrownBy([&] { blank("all"); }), "");
    EXPECT_EQ(runs(), Lines{"growisofs -Z /dev/sr1=/dev/zero -use-the-force-luke -dry-run"});

    setGrowisofs("exit 1\n");
    EXPECT_EQ(thrownBy([&] { blank("all"); }), "growisofs failed");
    setGrowisofs("exit 5\n");
    EXPECT_EQ(thrownBy([&] { blank("all"); }), "growisofs failed (exit status 5): no output");
}

TEST_F(DvdWritingTest, WriterStatesForWaitingClients) {
    addWriter(2, "0,2,0", "/dev/sr2", "SIMDRIVE DVD-ROM 3.00");
    own.settings.set("showUsers", true);  // also publishes the third writer
    server->clientUserName.assign("anna");
    server->peerName.assign("10.1.2.3");
    // A slot shows the texts its owner had when it claimed the slot.
    releaseWriterSlot(0);
    ASSERT_TRUE(claimWriterSlot(0, server.get(), 0));
    writerSlot(0).timeMark = static_cast<long long>(Clock::now()) + 3725;
    ASSERT_TRUE(claimWriterSlot(1, server.get(), 0));
    writerSlot(1).state = WriterSlot::stateWriting;
    writerSlot(1).percentDone = 42;
    replies();
    server->sendWriterStates();
    Lines lines = replies();
    ASSERT_EQ(lines.size(), 3u);
    // One second may pass between setting the deadline and reading it.
    EXPECT_TRUE(
        lines[0] == "199 1 SIMDRIVE DVD+-RW SD-1620 2.10 reserved by anna@10.1.2.3 01:02:05" ||
        lines[0] == "199 1 SIMDRIVE DVD+-RW SD-1620 2.10 reserved by anna@10.1.2.3 01:02:04")
        << lines[0];
    EXPECT_EQ(lines[1], "199 2 SIMDRIVE CD-RW SC-5224 1.00 writing 42%");
    EXPECT_EQ(lines[2], "199 3 SIMDRIVE DVD-ROM 3.00 free");

    // Without showUsers the owner stays hidden; a passed deadline shows no time left.
    own.settings.set("showUsers", false);
    writerSlot(0).timeMark = 5;
    writerSlot(1).state = WriterSlot::stateFixating;
    server->sendWriterStates();
    lines = replies();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "199 1 SIMDRIVE DVD+-RW SD-1620 2.10 reserved 00:00:00");
    EXPECT_EQ(lines[1], "199 2 SIMDRIVE CD-RW SC-5224 1.00 fixating 42%");
}
