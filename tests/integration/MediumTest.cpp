// End to end: the medium a job finds in the simulated writer, judged by the real daemon. A disc
// that carries another user's key is ejected with its 903 and 905 lines; a DVD of the wrong
// type is ejected with its two 901 lines (the media information read from the simulated
// dvd+rw-mediainfo); the multi-session numbers of an appendable disc reach the client. The
// verify program's ISO header reading is a stand-in that reads the simulated disc.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/StandInTools.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::readUntil;

class MediumTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        harness.addConfigLine("ejectOnReservation = off");
        harness.setEnv("SIMDRIVE_STATE", harness.root + "/sim");
        harness.setEnv("SIMDRIVE_TICK", "0");
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
        std::string bin = riz_test::Harness::binDir();
        std::string verify =
            harness.addTool("verify-stand-in", riz_test::preparerVerifyScript(bin));
        harness.addConfigLine("verifySimulationPath = " + verify);
        harness.addConfigLine("verifyPath = " + verify);
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
        ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments)
            .exitStatus;
    }
    std::string ctlOut(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments).out;
    }

    // Puts a disc with one open session, made by the real image builder, into drive 0.
    void loadDisc(const std::string& preparer) {
        std::string tree = harness.root + "/tree";
        mkdir(tree.c_str(), 0755);
        harness.writeFile("tree/readme.txt", "hello\n");
        std::string image = harness.root + "/image.iso";
        ASSERT_EQ(
            harness
                .runProgram("/usr/bin/genisoimage", {"-quiet", "-p", preparer, "-o", image, tree})
                .exitStatus,
            0);
        ASSERT_EQ(ctl({"load-image", "0", "CD-R", image, "open"}), 0);
    }

    // The tray state once it has become wanted (the eject follows the line that announces it),
    // or the last state seen after a generous wait.
    std::string trayBecomes(int drive, const std::string& wanted) {
        std::string state;
        for (int i = 0; i < 200 && (state = tray(drive)) != wanted; i++) usleep(50000);
        return state;
    }

    std::string tray(int drive) {
        std::string state = ctlOut({"show", std::to_string(drive)});
        size_t at = state.find("tray ");
        return at == std::string::npos ? "" : state.substr(at + 5, state.find('\n', at) - at - 5);
    }
};

TEST_F(MediumTest, AForeignUserIdIsEjected) {
    harness.addConfigLine("simulation = on");
    loadDisc("Key: bob, otherhost");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("setAcceptKey alice").back(), "OK ");
    ASSERT_TRUE(client->sendLine("testReserveWriter"));
    std::vector<std::string> lines;
    ASSERT_TRUE(readUntil(*client, "905 invalid user ID \"bob\" -> eject", &lines))
        << riz_test::joinLines(lines) << harness.readLog();
    EXPECT_TRUE(anyLineContains(lines, "903 bob"));
    EXPECT_TRUE(anyLineContains(lines, "HINT Medium not empty. Reading user ID..."));
    EXPECT_EQ(trayBecomes(0, "open"), "open") << harness.readLog();

    ASSERT_TRUE(client->sendLine("cancel"));
    lines = client->readUntilFinal();
    EXPECT_EQ(lines.back(), "ERR reservation cancelled") << riz_test::joinLines(lines);
    EXPECT_EQ(tray(0), "closed");
}

TEST_F(MediumTest, TheOwnKeyAcceptsTheDiscAndItsSessionsAreReported) {
    harness.addConfigLine("simulation = on");
    loadDisc("Key: Alice, otherhost");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("setAcceptKey alice").back(), "OK ");
    std::vector<std::string> lines = client->command("testReserveWriter msinfo");
    EXPECT_EQ(lines.back(), "OK medium CD-R blank 0 writer 1") << riz_test::joinLines(lines);
    EXPECT_TRUE(anyLineContains(lines, "903 Alice"));
    // The simulated disc's pair, in KB.
    std::string pair = ctlOut({"msinfo", "0"});
    int start = 0, next = 0;
    ASSERT_EQ(std::sscanf(pair.c_str(), "%d,%d", &start, &next), 2) << pair;
    EXPECT_TRUE(anyLineContains(
        lines, "HINT msinfo " + std::to_string(start * 2) + " " + std::to_string(next * 2)))
        << riz_test::joinLines(lines);
}

TEST_F(MediumTest, AMediumOfTheWrongTypeIsEjected) {
    // The real drive path: the tools at their ordinary paths, the DVD media information asked
    // from the (simulated) dvd+rw-mediainfo.
    std::string bin = riz_test::Harness::binDir();
    harness.addConfigLine("simulation = off");
    harness.addConfigLine("DVDSupport = on");
    for (const char* tool : {"cdrecord", "cdrdao"}) {
        ::unlink((harness.toolDir + "/" + tool).c_str());
        ASSERT_EQ(
            symlink((bin + "/" + tool + "-dummy").c_str(), (harness.toolDir + "/" + tool).c_str()),
            0);
    }
    for (const char* tool : {"growisofs", "dvd+rw-format", "dvd+rw-mediainfo"}) {
        harness.addConfigLine(std::string(tool) + "Path = " + bin + "/" + tool + "-dummy");
    }
    ASSERT_EQ(ctl({"insert", "1", "DVD-R"}), 0);
    // The disc files stand for the raw devices, so the server's own device checks find them.
    auto disc = [&](const char* drive) {
        std::string path = ctlOut({"disc", drive});
        return path.substr(0, path.find('\n'));
    };
    harness.addConfigLine("devices = 0,0,0 " + disc("0") + "; 0,1,0 " + disc("1"));
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client) << harness.readLog();
    EXPECT_EQ(client->command("setWriter 2\\_SIMDRIVE\\_DVD+-RW\\_SD-1620\\_").back(), "OK ");
    EXPECT_EQ(client->command("setMedium DVD+R").back(), "OK ");
    ASSERT_TRUE(client->sendLine("testReserveWriter"));
    std::vector<std::string> lines;
    ASSERT_TRUE(readUntil(*client, "901 DVD+R expected, DVD-R found -> eject", &lines))
        << riz_test::joinLines(lines) << harness.readLog();
    EXPECT_TRUE(anyLineContains(lines, "901 DVD-R"));
    EXPECT_EQ(trayBecomes(1, "open"), "open");
    ASSERT_TRUE(client->sendLine("cancel"));
    EXPECT_EQ(client->readUntilFinal().back(), "ERR reservation cancelled");
}
