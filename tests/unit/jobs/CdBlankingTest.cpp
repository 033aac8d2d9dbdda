// The CD blanking run on a writer slot, watched through a channel of the test's own instead of
// a connection: the cdrecord arguments, the lines the client gets, the medium's blank state,
// and the failures, among them a run that ends well without cdrecord's word that the disc was
// blanked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Log.h"
#include "jobs/Blank.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionTestHelpers.h"
#include "tests/support/FileText.h"
#include "tests/support/PrivateTreeFixture.h"
#include "tests/support/RecordingChannel.h"
#include "tests/support/ThrownText.h"

namespace {

using Lines = std::vector<std::string>;

using riz_test::RecordingChannel;

using riz_test::readFile;

}  // namespace

class CdBlankingTest : public PrivateTreeFixture {
protected:
    void SetUp() override {
        PrivateTreeFixture::SetUp();
        loadConfiguration("simulation = on\ndefaultSpeed = 8\ncdrecordSimulationPath = " + root +
                          "/cdrecord\nspoolDir = " + root + "/spool\n");
        addWriter(0, "0,0,0", "", "SIMDRIVE CD-RW SC-5224 1.00");
        publish();
        writerSlot(0).medium.reset();
    }

    void TearDown() override {
        writerSlot(0).medium.reset();
        writerSlot(0).percentDone = 0;
        writerSlot(0).state = WriterSlot::stateFree;
        PrivateTreeFixture::TearDown();
    }

    // The stand-in cdrecord: records its arguments, then runs body.
    void setCdrecord(const std::string& body) {
        writeScript("cdrecord", "echo \"$@\" >> '" + root + "/runs'\n" + body);
    }

    // Blanks with the settings published last unless the job's own are given.
    std::string blank(const char* mode, int speed, ConfigSnapshotPtr settings = nullptr) {
        if (!settings) settings = jobSettings();
        return thrownText(
            [&] { CdBlanking(channel, 0, mode, speed, root + "/log/blank.out", settings).run(); });
    }

    RecordingChannel channel;
};

TEST_F(CdBlankingTest, ABlankedDiscIsReportedThroughTheJobsChannel) {
    setCdrecord("echo 'Blanking PMA, TOC, pregap'\necho 'Blanking time:   5.123s'\n");
    EXPECT_EQ(blank("fast", 4), "");
    EXPECT_EQ(readFile(root + "/runs"), "dev=0,0,0 blank=fast speed=4 -v\n");
    EXPECT_EQ(channel.lines, (Lines{"CDRECORD Blanking PMA, TOC, pregap",
                                    "CDRECORD Blanking time:   5.123s", "HINT percentDone 100"}));
    EXPECT_EQ(writerSlot(0).medium.blankState, 1);
    EXPECT_EQ(writerSlot(0).percentDone.load(), 100);
    EXPECT_EQ(writerSlot(0).state.load(), WriterSlot::stateBlanking);
}

// A reload while a job runs changes nothing for it: the blanking uses the default speed of the
// settings the job took at its start, the next job that of the reloaded file.
TEST_F(CdBlankingTest, AReloadMeanwhileLeavesTheJobsDefaultSpeed) {
    setCdrecord("echo 'Blanking time:   1.000s'\n");
    ConfigSnapshotPtr jobStart = jobSettings();
    std::ofstream(root + "/etc/config", std::ios::trunc)
        << "simulation = on\ndefaultSpeed = 2\ncdrecordSimulationPath = " << root
        << "/cdrecord\nspoolDir = " << root << "/spool\n";
    configuration().load("");
    // The writer found again, as a daemon's reload detects it.
    configuration().writerCount = 1;
    publish();
    EXPECT_EQ(blank("all", 0, jobStart), "");
    EXPECT_EQ(blank("all", 0), "");
    EXPECT_EQ(readFile(root + "/runs"),
              "dev=0,0,0 blank=all speed=8 -v\ndev=0,0,0 blank=all speed=2 -v\n");
}

TEST_F(CdBlankingTest, FailuresNeverPassAsABlankedDisc) {
    struct Case {
        const char* script;
        int speed;
        std::string runs, error;
    } cases[] = {
        // Without a speed of its own the job blanks at the default speed.
        {"echo 'Blanking time:   1.000s'\n", 0, "dev=0,0,0 blank=all speed=8 -v\n", ""},
        // An exit status of 0 without the report that blanking took place proves nothing.
        {"echo 'Performing OPC...'\n", 2, "dev=0,0,0 blank=all speed=2 -v\n",
         "unknown cdrecord error: Performing OPC... (exit status 0)"},
        {"echo 'Blanking time:   1.000s'\nexit 3\n", 2, "dev=0,0,0 blank=all speed=2 -v\n",
         "unknown cdrecord error: Blanking time:   1.000s (exit status 3)"},
        {"exit 1\n", 2, "dev=0,0,0 blank=all speed=2 -v\n",
         "unknown cdrecord error: no output (exit status 1)"},
    };
    for (const Case& c : cases) {
        setCdrecord(c.script);
        unlink((root + "/runs").c_str());
        writerSlot(0).medium.reset();
        channel.lines.clear();
        EXPECT_EQ(blank("all", c.speed), c.error) << c.script;
        EXPECT_EQ(readFile(root + "/runs"), c.runs) << c.script;
        EXPECT_EQ(writerSlot(0).medium.blankState == 1, c.error.empty()) << c.script;
        bool complete = !channel.lines.empty() && channel.lines.back() == "HINT percentDone 100";
        EXPECT_EQ(complete, c.error.empty()) << c.script;
    }
}
