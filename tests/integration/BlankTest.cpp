// End to end: "blank" through the real daemon on simulated writers. A rewritable disc that
// holds a session is blanked in the mode the command line names, and the simulated drive's
// disc is really empty afterwards; the drive's run record shows what cdrecord or growisofs was
// asked to do.
#include <unistd.h>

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

class BlankTest : public DaemonTest {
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
        harness.addConfigLine("verifyPath = " + bin + "/DIVadovaz-dummy");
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

    bool startDaemon() {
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
    std::vector<std::string> blank(int writerNumber, const std::string& medium,
                                   const std::string& commandLine) {
        auto client = harness.openCommandConnection();
        if (!client) return {"no connection"};
        client->command("setProtocol 4");
        client->command("login anna secret");
        client->command(writerCommand(*client, writerNumber));
        if (!medium.empty()) client->command("setMedium " + medium);
        return client->command(commandLine, 60000);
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

TEST_F(BlankTest, CdRewritableIsEmptiedInTheNamedMode) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    struct Case {
        const char* line;
        const char* argument;
    } cases[] = {{"blank all", "blank=all"}, {"blank fast", "blank=fast"}};
    for (const Case& c : cases) {
        ASSERT_EQ(ctl({"load-image", "0", "CD-RW", iso}), 0);
        ASSERT_EQ(ctl({"clear-runs", "0"}), 0);
        ASSERT_FALSE(reallyBlank("0"));
        std::vector<std::string> reply = blank(1, "", c.line);
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << c.line << join(reply) << harness.readLog();
        EXPECT_TRUE(anyLineContains(reply, "HINT cdrecord started")) << join(reply);
        EXPECT_TRUE(anyLineContains(reply, "HINT percentDone 100")) << join(reply);
        EXPECT_TRUE(reallyBlank("0")) << c.line << ctlOut({"show", "0"});
        std::string runs = runsOf("0", "blank=");
        EXPECT_NE(runs.find(std::string("\t") + c.argument + "\t"), std::string::npos) << runs;
        EXPECT_NE(runs.find("\tspeed="), std::string::npos) << runs;
    }
}

TEST_F(BlankTest, DvdRewritableIsEmptiedThroughTheDvdTools) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    for (const char* line : {"blank all", "blank fast"}) {
        ASSERT_EQ(ctl({"load-image", "1", "DVD-RW", iso}), 0);
        ASSERT_EQ(ctl({"clear-runs", "1"}), 0);
        ASSERT_NE(isoinfo("1").find("MASTER.BIN"), std::string::npos);
        std::vector<std::string> reply = blank(2, "DVD-RW", line);
        ASSERT_EQ(reply.back(), "OK cdrecord success") << line << join(reply) << harness.readLog();
        EXPECT_TRUE(anyLineContains(reply, "HINT growisofs started")) << join(reply);
        if (std::string(line) == "blank all") {
            EXPECT_TRUE(reallyBlank("1")) << line << ctlOut({"show", "1"});
        } else {
            // A fast blank starts the disc anew with an empty file system.
            std::string listing = isoinfo("1");
            EXPECT_EQ(listing.find("MASTER.BIN"), std::string::npos) << listing;
            EXPECT_NE(ctlOut({"show", "1"}).find("sessions 1\n"), std::string::npos);
        }
        EXPECT_EQ(runsOf("1", "blank="), "") << "no cdrecord blanking of a DVD";
        EXPECT_NE(runsOf("1", "growisofs"), "") << ctlOut({"runs", "1"});
    }
}

TEST_F(BlankTest, FailedBlankingFreesTheWriter) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    // A write-once disc cannot be blanked: the job fails and the next one gets the writer.
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    std::vector<std::string> reply = blank(1, "", "blank all");
    ASSERT_EQ(reply.back().rfind("ERR ", 0), 0u) << join(reply);
    ASSERT_EQ(ctl({"load-image", "0", "CD-RW", iso}), 0);
    reply = blank(1, "", "blank fast");
    EXPECT_EQ(reply.back(), "OK cdrecord success") << join(reply) << harness.readLog();
}
