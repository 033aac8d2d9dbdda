// End-to-end tests of writer detection: the real daemon with `simulation` on finds the
// simulated drives through "cdrecord -scanbus", names and numbers them, and lists them to a
// client with "listWriters"; configured numbers and speeds, a second drive of the same model
// and a mounted drive are handled as the administrator expects.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::anyLineContains;
using riz_test::DaemonTest;

namespace {

const std::string cdWriter = "device.SIMDRIVECD-RWSC-5224-1";
const std::string dvdWriter = "device.SIMDRIVEDVD+-RWSD-1620-1";

}  // namespace

class WritersTest : public DaemonTest {
protected:
    // Simulated drives in the test tree (the default pair: a CD writer at 0,0,0 and a DVD
    // writer at 0,1,0) and a configuration whose reload checks pass.
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        ASSERT_TRUE(harness.simulateDrives());
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments)
            .exitStatus;
    }

    // The writer labels "listWriters" sends, with its final reply last.
    std::vector<std::string> listWriters() {
        auto client = harness.openCommandConnection();
        EXPECT_TRUE(client) << harness.readLog();
        if (!client) return {};
        return client->command("listWriters");
    }

    // The detection's summary line of a writer: number, CD-R and DVD speed, media list.
    std::string writerLine(const std::string& name) {
        for (const std::string& line : harness.logLines()) {
            size_t at = line.find("writer " + name + " no ");
            if (at != std::string::npos) return line.substr(at + 7 + name.size() + 1);
        }
        return "";
    }
};

TEST_F(WritersTest, ScanbusFindsBothSimulatedWriters) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> lines = listWriters();
    std::vector<std::string> expected = {"HINT 1 SIMDRIVE CD-RW SC-5224 1.",
                                         "HINT 2 SIMDRIVE DVD+-RW SD-1620 ", "OK "};
    EXPECT_EQ(lines, expected) << harness.readLog();
    EXPECT_EQ(writerLine(cdWriter), "no 1 CD-R 8 DVD 0 media CD-R, CD-RW");
    EXPECT_EQ(writerLine(dvdWriter),
              "no 2 CD-R 8 DVD 16 media CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
    EXPECT_TRUE(anyLineContains(harness.logLines(), "writer = [0,1,0], writerRawDevice = ["));

    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("setWriter 2").back(), "OK ");
}

TEST_F(WritersTest, ConfiguredNumberAndSpeedAreRespected) {
    harness.addConfigLine(cdWriter + ".no = 0");
    harness.addConfigLine(dvdWriter + ".CD-R = 0");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> lines = listWriters();
    // Number 0 sorts last; the DVD writer takes the first free number.
    std::vector<std::string> expected = {"HINT 1 SIMDRIVE DVD+-RW SD-1620 ",
                                         "HINT 0 SIMDRIVE CD-RW SC-5224 1.", "OK "};
    EXPECT_EQ(lines, expected) << harness.readLog();
    EXPECT_EQ(writerLine(cdWriter), "no 0 CD-R 0 DVD 0 media -");
    EXPECT_EQ(writerLine(dvdWriter),
              "no 1 CD-R 0 DVD 16 media CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
}

TEST_F(WritersTest, SecondDriveOfTheSameModelGetsTheNextName) {
    ASSERT_EQ(ctl({"add-drive", "0,2,0", "SIMDRIVE", "CD-RW SC-5224", "1.00", "CD-R=48"}), 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> lines = listWriters();
    ASSERT_EQ(lines.size(), 4u) << riz_test::joinLines(lines) << harness.readLog();
    EXPECT_EQ(lines[2], "HINT 3 SIMDRIVE CD-RW SC-5224 1.");
    EXPECT_EQ(writerLine("device.SIMDRIVECD-RWSC-5224-2"), "no 3 CD-R 8 DVD 0 media CD-R");
}

TEST_F(WritersTest, MountedDriveIsLeftOut) {
    std::string proc = harness.root + "/proc";
    harness.writeFile("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sr1 /media/dvd udf ro 0 0\n");
    harness.setEnv("RIZEDEZUV_PROC_DIR", proc);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> lines = listWriters();
    std::vector<std::string> expected = {"HINT 1 SIMDRIVE CD-RW SC-5224 1.", "OK "};
    EXPECT_EQ(lines, expected) << harness.readLog();
    EXPECT_EQ(writerLine(dvdWriter), "");
}
