// End to end: "blank" through the real daemon on simulated writers. A rewritable disc that
// holds a session is blanked in the mode the command line names, and the simulated drive's
// disc is really empty afterwards; the drive's run record shows what cdrecord or growisofs was
// asked to do.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::writerCommand;

class BlankTest : public riz_test::SimulatedDrives {
protected:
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
            << c.line << riz_test::joinLines(reply) << harness.readLog();
        EXPECT_TRUE(anyLineContains(reply, "HINT cdrecord started")) << riz_test::joinLines(reply);
        EXPECT_TRUE(anyLineContains(reply, "HINT percentDone 100")) << riz_test::joinLines(reply);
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
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << line << riz_test::joinLines(reply) << harness.readLog();
        EXPECT_TRUE(anyLineContains(reply, "HINT growisofs started")) << riz_test::joinLines(reply);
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
    ASSERT_EQ(reply.back().rfind("ERR ", 0), 0u) << riz_test::joinLines(reply);
    ASSERT_EQ(ctl({"load-image", "0", "CD-RW", iso}), 0);
    reply = blank(1, "", "blank fast");
    EXPECT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
}
