// End to end: "readImage" through the real daemon on a simulated drive. A disc written by a
// burn is read back whole into an "iso" track of a new session; the track must hold exactly
// the disc's bytes up to its lead-out, and an independent ISO 9660 reader must find the file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::writerCommand;

// Checks that a disc read back through the daemon arrives byte for byte in a spooled track file,
// that a failed read leaves the drive usable, and that a DVD is read at the expected speed. Each
// test starts the daemon, puts a disc into a simulated drive through ctl, then logs in, opens a
// session and chooses a writer before it sends readImage. Results are judged from outside the
// daemon: the iso file found in the spool directory, the disc file, and the simulator's record of
// the readcd run. Drives count from 0 in ctl but from 1 in writerCommand, so drive "0" is writer
// 1.
class ReadImageTest : public riz_test::SimulatedDrives {
protected:
    ReadImageTest() : SimulatedDrives(2, {"importImageSupport = on"}) {}

    // A logged-in connection with a session of one directory, for the CD writer (drive 1),
    // which holds a blank CD-R.
    std::unique_ptr<Client> burnableSession(const std::string& contents) {
        // A failed step ends in nullptr because gtest's ASSERT macros need a void function; the
        // caller's ASSERT_TRUE then stops the test.
        if (ctl({"insert", "0", "CD-R"}) != 0) return nullptr;
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        client->command("login anna secret");
        if (client->command("newSession burned").back() != "OK ") return nullptr;
        // The announced size must equal the bytes that follow the newline, since the contents
        // travel raw in the same send.
        std::string put = "putFile dir/data.bin " + std::to_string(contents.size()) +
                          " 644 1200000000\n" + contents;
        if (!client->sendRaw(put) || client->readUntilFinal().back() != "OK file stored")
            return nullptr;
        if (client->command(writerCommand(*client, 1)).back() != "OK ") return nullptr;
        return client;
    }
};

TEST_F(ReadImageTest, BurnedDiscBecomesTheSessionsImage) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::string contents(700000, 'r');
    // Stamps every second 2048-byte sector with its own number, 0 to 170 for 700000 bytes, so that
    // a lost, repeated or swapped block changes the comparison.
    for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = static_cast<char>(i / 4096);
    {
        auto client = burnableSession(contents);
        ASSERT_TRUE(client);
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << riz_test::joinLines(reply) << harness.readLog();
    }
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    client->command("login anna secret");
    ASSERT_EQ(client->command("newSession image").back(), "OK ");
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    // Clears the burn's runs, so the run checked at the end stems from readImage.
    ASSERT_EQ(ctl({"clear-runs", "0"}), 0);
    std::vector<std::string> reply = client->command("readImage", 120000);
    ASSERT_EQ(reply.back(), "OK readcd success") << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "HINT percentDone 100")) << riz_test::joinLines(reply);

    std::string found =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "track*.iso"}).out;
    std::vector<std::string> images = riz_test::splitLines(found);
    ASSERT_EQ(images.size(), 1u) << found;
    std::string image = riz_test::slurp(images[0]);
    std::string disc = riz_test::slurp(this->disc("0"));
    // The disc's one track ends at its lead-out: "track 1 START LENGTH ...".
    std::string show = ctlOut({"show", "0"});
    // The newline ties the match to a line's start, and the space after the 1 keeps out a track
    // 10.
    size_t at = show.find("\ntrack 1 ");
    ASSERT_NE(at, std::string::npos) << show;
    long start = 0, length = 0;
    ASSERT_EQ(std::sscanf(show.c_str() + at, "\ntrack 1 %ld %ld", &start, &length), 2) << show;
    // Start plus length is the first sector after the track: start 0 and length 500 would demand
    // 500 * 2048 = 1024000 bytes.
    ASSERT_EQ(image.size(), static_cast<size_t>(start + length) * 2048) << show;
    // A plain comparison inside EXPECT_TRUE keeps the binary contents out of a failure message.
    EXPECT_TRUE(image == disc.substr(0, image.size()));
    // Without Rock Ridge, isoinfo knows the file by its plain ISO 9660 name: upper case with the
    // version ";1".
    std::string copy =
        harness.runProgram("/usr/bin/isoinfo", {"-i", images[0], "-x", "/DIR/DATA.BIN;1"}).out;
    EXPECT_TRUE(copy == contents) << copy.size();
    // readcd read the whole disc, up to the lead-out, to its standard output.
    std::string runs = ctlOut({"runs", "0"});
    EXPECT_NE(runs.find("sectors=0-" + std::to_string(start + length) + "\tf=-"), std::string::npos)
        << runs;
    EXPECT_TRUE(harness.waitForLog("volume ID = ")) << harness.readLog();
}

TEST_F(ReadImageTest, FailedReadFreesTheDrive) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    client->command("login anna secret");
    ASSERT_EQ(client->command("newSession image").back(), "OK ");
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    // Nothing here clears the fault, so the second readImage succeeds only if the first one used
    // it up.
    ASSERT_EQ(ctl({"fault", "0", "crash:readcd"}), 0);
    EXPECT_EQ(client->command("readImage", 60000).back(), "ERR readcd failed");
    ASSERT_EQ(client->command("newSession again").back(), "OK ");
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    EXPECT_EQ(client->command("readImage", 60000).back(), "OK readcd success") << harness.readLog();
}

TEST_F(ReadImageTest, DvdIsReadAtTheDrivesDvdSpeed) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"load-image", "1", "DVD+R", iso}), 0);
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    client->command("login anna secret");
    ASSERT_EQ(client->command("newSession dvd").back(), "OK ");
    ASSERT_EQ(client->command(writerCommand(*client, 2)).back(), "OK ");
    std::vector<std::string> reply = client->command("readImage", 60000);
    ASSERT_EQ(reply.back(), "OK readcd success") << riz_test::joinLines(reply) << harness.readLog();
    std::string found =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "track*.iso"}).out;
    std::vector<std::string> images = riz_test::splitLines(found);
    ASSERT_EQ(images.size(), 1u) << found;
    // The disc was loaded from this very file, so the track must equal all of it, with no padding
    // added or cut.
    EXPECT_TRUE(riz_test::slurp(images[0]) == riz_test::slurp(iso));
    std::string runs = ctlOut({"runs", "1"});
    // The tabs delimit the fields, so a speed such as 160 would not match.
    EXPECT_NE(runs.find("readcd\tdev=0,1,0\tspeed=16\t"), std::string::npos) << runs;
}
