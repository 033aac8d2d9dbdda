// End to end: "burnCopy" through the real daemon on simulated drives. A master disc in one
// drive is copied to a blank disc in another with cdrecord, with cdrdao and (DVD to DVD) with
// growisofs; the copy's bytes are compared with the master's, and the drives' run records
// show what each tool was asked to do.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::writerCommand;

class CopyTest : public riz_test::SimulatedDrives {
protected:
    CopyTest() : SimulatedDrives(3, {"copySupport = on"}) {}

    void SetUp() override {
        SimulatedDrives::SetUp();
        if (HasFatalFailure()) return;
        // A second DVD drive, so that a DVD can be copied from one to the other.
        ASSERT_EQ(ctl({"add-drive", "0,2,0", "SIMDRIVE", "DVD+-RW SX-2", "1.00",
                       "CD-R=24,DVD-R=8,DVD+R=8,DVD+RW=4,DVD-RW=4"}),
                  0);
    }

    // The verify program is the real one unless a test names a stand-in (verifier).
    bool startDaemon() { return SimulatedDrives::startDaemon(verifier); }
    // A logged-in connection that names the writer (and the medium, when given).
    std::unique_ptr<Client> connection(int writerNumber, const std::string& medium) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        client->command("setProtocol 4");
        client->command("login anna secret");
        client->command(writerCommand(*client, writerNumber));
        if (!medium.empty()) client->command("setMedium " + medium);
        return client;
    }
    std::vector<std::string> copy(int writerNumber, const std::string& medium) {
        auto client = connection(writerNumber, medium);
        if (!client) return {"no connection"};
        return client->command("burnCopy", 120000);
    }

    // The first bytes of the drive's disc, as many as the master image has.
    bool holdsMaster(const std::string& drive) {
        std::string master = riz_test::slurp(iso);
        return !master.empty() && riz_test::slurp(disc(drive)).substr(0, master.size()) == master;
    }

    std::string copyCd();
    std::vector<std::string> verifiedCopy(const std::string& sessionImage);

    std::string verifier;
};

// A CD-R master in drive 1 (index 0) copied to a CD-R in drive 2. As a user would, the test
// closes the master's tray once the job has opened it and asked for the master, then puts a
// blank disc into the writer. Returns the drives' runs.
std::string CopyTest::copyCd() {
    EXPECT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    EXPECT_EQ(ctl({"remove", "1"}), 0);
    auto client = connection(2, "");
    if (!client) return "no connection";
    client->sendLine("burnCopy");
    std::vector<std::string> reply;
    std::string line;
    while (client->readLine(line, 30000)) {
        reply.push_back(line);
        if (line.rfind("INFO Please insert the master CD", 0) == 0 || Client::isFinal(line)) break;
    }
    EXPECT_NE(ctlOut({"show", "0"}).find("tray open"), std::string::npos);
    EXPECT_EQ(ctl({"close", "0"}), 0);
    EXPECT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    for (const std::string& rest : client->readUntilFinal(120000)) reply.push_back(rest);
    EXPECT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(
        reply, "INFO Please insert the master CD into the drive No. 1 (SIMDRIVE CD-RW SC-5224"))
        << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "HINT Track 01: ")) << riz_test::joinLines(reply);
    EXPECT_TRUE(holdsMaster("1"));
    // The master came out of its drive at the end; the job record says it was a copy.
    EXPECT_NE(ctlOut({"show", "0"}).find("tray open"), std::string::npos);
    EXPECT_NE(harness.readFile("log/sessions").find(" C OK\n"), std::string::npos)
        << harness.readFile("log/sessions");
    return ctlOut({"runs"});
}

TEST_F(CopyTest, CdToCdWithCdrecordReadingTheMastersDevice) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::string runs = copyCd();
    EXPECT_NE(runs.find("\t-isosize\t" + disc("0")), std::string::npos) << runs;
    EXPECT_EQ(runs.find("cdrdao"), std::string::npos) << runs;
}

TEST_F(CopyTest, CdToCdWithCdrdao) {
    harness.addConfigLine("cdrdao = on");
    harness.addConfigLine("cdrdaoArgs = --buffers ${ID} --driver ${ID}");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::string runs = copyCd();
    // Only the first ${ID} becomes the writer's index.
    EXPECT_NE(runs.find("copy\t-n\t--buffers\t1\t--driver\t${ID}\t--speed\t"), std::string::npos)
        << runs;
    EXPECT_NE(runs.find("\t-v\t2\t--source-device\t0,0,0\t--device\t0,1,0"), std::string::npos)
        << runs;
}

TEST_F(CopyTest, DvdToDvdThroughGrowisofs) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"load-image", "1", "DVD+R", iso}), 0);
    ASSERT_EQ(ctl({"insert", "2", "DVD+R"}), 0);
    std::vector<std::string> reply = copy(3, "DVD+R");
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "INFO Please insert the master CD into the drive No. 2 ("))
        << riz_test::joinLines(reply);
    EXPECT_TRUE(holdsMaster("2")) << ctlOut({"runs", "2"});
    EXPECT_NE(ctlOut({"runs", "2"}).find("=" + disc("1")), std::string::npos)
        << ctlOut({"runs", "2"});
    EXPECT_NE(harness.readFile("log/sessions").find(" D OK\n"), std::string::npos)
        << harness.readFile("log/sessions");
}

TEST_F(CopyTest, FailedCopyIsRecordedAndFreesBothDrives) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "1", "writeerror"}), 0);
    std::vector<std::string> reply = copy(2, "");
    ASSERT_EQ(reply.back().rfind("ERR ", 0), 0u) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "401 ")) << riz_test::joinLines(reply);
    // Both drives are free again: the next copy runs.
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    reply = copy(2, "");
    EXPECT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(holdsMaster("1"));
}

// With verification on, a cdrdao copy of a data disc is compared with the session: here an
// image uploaded as an "iso" track before the copy, once the master's own image and once one
// that differs in a byte.
std::vector<std::string> CopyTest::verifiedCopy(const std::string& sessionImage) {
    EXPECT_EQ(ctl({"load-image", "0", "CD-R", iso}), 0);
    EXPECT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    EXPECT_EQ(ctl({"clear-runs", "1"}), 0);
    auto client = connection(2, "");
    if (!client) return {"no connection"};
    client->command("newSession master");
    client->sendRaw("putTrack iso " + std::to_string(sessionImage.size()) + "\n" + sessionImage);
    EXPECT_EQ(client->readUntilFinal().back(), "OK file stored");
    client->command(writerCommand(*client, 2));
    client->command("setVerify");
    client->sendLine("burnCopy");
    std::vector<std::string> reply;
    std::string line;
    while (client->readLine(line, 30000)) {
        reply.push_back(line);
        if (line.rfind("INFO Please insert the master CD", 0) == 0 || Client::isFinal(line)) break;
    }
    // The user puts the master back at once.
    EXPECT_EQ(ctl({"close", "0"}), 0);
    for (const std::string& rest : client->readUntilFinal(120000)) reply.push_back(rest);
    return reply;
}

TEST_F(CopyTest, VerifiedCopyIsComparedWithTheSessionImage) {
    harness.addConfigLine("cdrdao = on");
    harness.addConfigLine("verify = 2");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::string master = riz_test::slurp(iso);
    std::vector<std::string> reply = verifiedCopy(master);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    for (const char* stage : {"HINT verifying", "HINT reload medium done", "DIVadovaz "}) {
        EXPECT_TRUE(anyLineContains(reply, stage)) << stage << "\n" << riz_test::joinLines(reply);
    }
    EXPECT_FALSE(anyLineContains(reply, "DIVadovaz error:")) << riz_test::joinLines(reply);
    EXPECT_TRUE(holdsMaster("1"));
    std::string runs = ctlOut({"runs", "1"});
    EXPECT_NE(runs.find("readcd\tdev=0,1,0\tspeed="), std::string::npos) << runs;
    EXPECT_NE(runs.find("sectors=0-1\tf=" + harness.spoolDir + "/"), std::string::npos) << runs;

    std::string changed = master;
    changed[changed.size() / 2] ^= 0x20;
    reply = verifiedCopy(changed);
    EXPECT_EQ(reply.back().rfind("ERR ", 0), 0u) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "DIVadovaz error:")) << riz_test::joinLines(reply);
}

// A verify program that reports differences and still ends with status 0 does not make a
// verified image pass.
TEST_F(CopyTest, ImageDifferencesFailEvenWhenTheProgramEndsWell) {
    harness.addConfigLine("cdrdao = on");
    harness.addConfigLine("verify = 2");
    verifier = harness.addTool(
        "verifier",
        "#!/bin/sh\n[ \"$1\" = -readISOHeader ] && exit 0\n"
        "printf '1 MB total\\nerror: sector 20 differs\\nerror: sector 21 differs\\n'\n"
        "exit 0\n");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    std::vector<std::string> reply = verifiedCopy(riz_test::slurp(iso));
    EXPECT_EQ(reply.back(), "ERR 2 verify errors")
        << riz_test::joinLines(reply) << harness.readLog();
}
