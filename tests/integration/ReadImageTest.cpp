// End to end: "readImage" through the real daemon on a simulated drive. A disc written by a
// burn is read back whole into an "iso" track of a new session; the track must hold exactly
// the disc's bytes up to its lead-out, and an independent ISO 9660 reader must find the file.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::DaemonTest;

namespace {

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// "setWriter" with the label "listWriters" shows for writer number.
std::string writerCommand(Client& client, int number) {
    std::string prefix = "HINT " + std::to_string(number) + " ";
    for (const std::string& line : client.command("listWriters")) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string encoded;
        for (char c : line.substr(5)) {
            encoded += c == ' '   ? std::string("%20")
                       : c == '+' ? std::string("%2B")
                                  : std::string(1, c);
        }
        return "setWriter " + encoded;
    }
    return "setWriter none";
}

}  // namespace

class ReadImageTest : public DaemonTest {
protected:
    void SetUp() override {
        bin = riz_test::Harness::binDir();
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.addConfigLine("simulation = off");
        harness.addConfigLine("DVDSupport = on");
        harness.setEnv("SIMDRIVE_RATE", "0");
        for (const char* tool : {"cdrecord", "cdrdao"}) {
            ::unlink((harness.toolDir + "/" + tool).c_str());
            ASSERT_EQ(symlink((bin + "/" + tool + "-dummy").c_str(),
                              (harness.toolDir + "/" + tool).c_str()),
                      0);
        }
        for (const char* tool : {"dvd+rw-format", "dvd+rw-mediainfo", "growisofs"}) {
            harness.addConfigLine(std::string(tool) + "Path = " + bin + "/" + tool + "-dummy");
        }
        harness.addConfigLine("importImageSupport = on");
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
        ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
        harness.writeFile("etc/accounts",
                          "anna:" + std::string(hashAccountPassword("secret").cStr()) + ":\n",
                          0600);
        image = harness.writeFile("master.bin", std::string(300000, 'm'));
        iso = harness.root + "/master.iso";
        ASSERT_EQ(
            harness.runProgram("/usr/bin/genisoimage", {"-quiet", "-o", iso, image}).exitStatus, 0);
    }

    // The verify program is the real one unless a stand-in is given.
    bool startDaemon(const std::string& verifier = "") {
        harness.addConfigLine("verifyPath = " +
                              (verifier.empty() ? bin + "/DIVadovaz-dummy" : verifier));
        harness.addConfigLine("devices = 0,0,0 " + disc("0") + "; 0,1,0 " + disc("1"));
        return harness.start();
    }
    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }
    std::string ctlOut(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).out;
    }
    std::string disc(const std::string& drive) {
        std::string path = ctlOut({"disc", drive});
        return path.substr(0, path.find('\n'));
    }
    // True when the drive reports a blank disc and its disc file holds no byte but zeros.
    bool reallyBlank(const std::string& drive) {
        if (ctlOut({"show", drive}).find("status blank") == std::string::npos) return false;
        return riz_test::slurp(disc(drive)).find_first_not_of('\0') == std::string::npos;
    }
    std::string isoinfo(const std::string& drive) {
        return harness.runProgram("/usr/bin/isoinfo", {"-i", disc(drive), "-l"}).out;
    }
    // A logged-in connection with a session of one directory, for the CD writer (drive 1),
    // which holds a blank CD-R.
    std::unique_ptr<Client> burnableSession(const std::string& contents) {
        if (ctl({"insert", "0", "CD-R"}) != 0) return nullptr;
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        client->command("login anna secret");
        if (client->command("newSession burned").back() != "OK ") return nullptr;
        std::string put = "putFile dir/data.bin " + std::to_string(contents.size()) +
                          " 644 1200000000\n" + contents;
        if (!client->sendRaw(put) || client->readUntilFinal().back() != "OK file stored")
            return nullptr;
        if (client->command(writerCommand(*client, 1)).back() != "OK ") return nullptr;
        return client;
    }
    std::string runsOf(const std::string& drive, const std::string& word) {
        std::string found;
        for (const std::string& run : riz_test::splitLines(ctlOut({"runs", drive}))) {
            if (run.find(word) != std::string::npos) found += run + "\n";
        }
        return found;
    }

    std::string bin, image, iso;
};

TEST_F(ReadImageTest, BurnedDiscBecomesTheSessionsImage) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::string contents(700000, 'r');
    for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = static_cast<char>(i / 4096);
    {
        auto client = burnableSession(contents);
        ASSERT_TRUE(client);
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success") << join(reply) << harness.readLog();
    }
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    client->command("setProtocol 4");
    client->command("login anna secret");
    ASSERT_EQ(client->command("newSession image").back(), "OK ");
    ASSERT_EQ(client->command(writerCommand(*client, 1)).back(), "OK ");
    ASSERT_EQ(ctl({"clear-runs", "0"}), 0);
    std::vector<std::string> reply = client->command("readImage", 120000);
    ASSERT_EQ(reply.back(), "OK readcd success") << join(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "HINT percentDone 100")) << join(reply);

    std::string found =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "track*.iso"}).out;
    std::vector<std::string> images = riz_test::splitLines(found);
    ASSERT_EQ(images.size(), 1u) << found;
    std::string image = riz_test::slurp(images[0]);
    std::string disc = riz_test::slurp(this->disc("0"));
    // The disc's one track ends at its lead-out: "track 1 START LENGTH ...".
    std::string show = ctlOut({"show", "0"});
    size_t at = show.find("\ntrack 1 ");
    ASSERT_NE(at, std::string::npos) << show;
    long start = 0, length = 0;
    ASSERT_EQ(std::sscanf(show.c_str() + at, "\ntrack 1 %ld %ld", &start, &length), 2) << show;
    ASSERT_EQ(image.size(), static_cast<size_t>(start + length) * 2048) << show;
    EXPECT_TRUE(image == disc.substr(0, image.size()));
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
    ASSERT_EQ(reply.back(), "OK readcd success") << join(reply) << harness.readLog();
    std::string found =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "track*.iso"}).out;
    std::vector<std::string> images = riz_test::splitLines(found);
    ASSERT_EQ(images.size(), 1u) << found;
    EXPECT_TRUE(riz_test::slurp(images[0]) == riz_test::slurp(iso));
    std::string runs = ctlOut({"runs", "1"});
    EXPECT_NE(runs.find("readcd\tdev=0,1,0\tspeed=16\t"), std::string::npos) << runs;
}
