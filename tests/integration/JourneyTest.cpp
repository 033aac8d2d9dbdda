// End to end, as a user tries it: each journey runs the real client (build/bin/tukp) against the
// demo installation (see DemoInstallation.h) and reads every disc it burned back with an
// independent ISO 9660 reader (isoinfo, xorriso). CD writer: drive 0 (writer 1); DVD writer:
// drive 1 (writer 2).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/DemoInstallation.h"

using riz_test::DemoInstallation;
using riz_test::ProgramResult;
using riz_test::slurp;

namespace {

const char* cdWriter = "1 SIMDRIVE CD-RW SC-5224 1.";

// A file whose bytes differ along its length, so that a misplaced sector shows.
std::string patterned(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(seed + (i * 7 + i / 2048) % 61);
    return bytes;
}

}  // namespace

class Journey : public DemoInstallation {
protected:
    // A DVD of the type, burned twice with --multi (the operator puts the same disc back): both
    // sessions' files are read back. Rewritable DVDs are formatted by the server before their
    // first session and then grow in place (a reader of the start sees everything); on the
    // others the second session follows the first, and the reader is pointed at its start.
    void burnsTwoSessions(const char* type, bool formatted);
};

TEST_F(Journey, CdDataBurn) {
    std::string contents = patterned(300000, 'a');
    std::string tree = makeTree("cd", {{"docs/report.txt", "quarterly\n"}, {"data.bin", contents}});
    ProgramResult burned = tukp({"burn", tree, "--writer", cdWriter});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out;
    EXPECT_NE(burned.out.find("cdrecord success"), std::string::npos) << burned.out;
    // The written disc lies in the open tray until the next job.
    EXPECT_EQ(show("0", "status"), "complete");
    EXPECT_EQ(isoFile(disc("0"), "/data.bin"), contents);
    EXPECT_EQ(isoFile(disc("0"), "/docs/report.txt"), "quarterly\n");
    std::string listing = isoListing(disc("0"));
    EXPECT_NE(listing.find("/docs/report.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/data.bin"), std::string::npos) << listing;
}

void Journey::burnsTwoSessions(const char* type, bool formatted) {
    ASSERT_EQ(ctl({"insert", "1", type}), 0);
    ASSERT_EQ(ctl({"operator", "1", "keep"}), 0);
    std::string first = patterned(200000, 'f');
    ProgramResult one =
        tukp({"burn", makeTree("one", {{"first.bin", first}}), "--medium", type, "--multi"});
    ASSERT_EQ(one.exitStatus, 0) << one.out;
    EXPECT_EQ(one.out.find("dvd-format started") != std::string::npos, formatted) << one.out;
    EXPECT_EQ(isoFile(disc("1"), "/first.bin"), first);

    ProgramResult two = tukp(
        {"burn", makeTree("two", {{"later/second.txt", "two\n"}}), "--medium", type, "--multi"});
    ASSERT_EQ(two.exitStatus, 0) << two.out;
    EXPECT_EQ(two.out.find("dvd-format started"), std::string::npos) << "formatted only once";
    EXPECT_EQ(show("1", "medium"), type);
    long start = formatted ? 0 : std::stol(show("1", "last-session-start"));
    if (!formatted) {
        EXPECT_GT(start, 0);
    }
    EXPECT_EQ(isoFile(disc("1"), "/later/second.txt", start), "two\n");
    EXPECT_EQ(isoFile(disc("1"), "/first.bin", start), first) << "imported session";
    if (formatted) {
        std::string listing = isoListing(disc("1"));
        EXPECT_NE(listing.find("/first.bin"), std::string::npos) << listing;
        EXPECT_NE(listing.find("/later/second.txt"), std::string::npos) << listing;
    }
}

TEST_F(Journey, DvdPlusRBurnSingleAndMultiSession) {
    burnsTwoSessions("DVD+R", false);
}

TEST_F(Journey, DvdMinusRwBurnSingleAndMultiSession) {
    burnsTwoSessions("DVD-RW", true);
}

TEST_F(Journey, DvdPlusRwBurnSingleAndMultiSession) {
    burnsTwoSessions("DVD+RW", true);
}

TEST_F(Journey, DoubleLayerDvdPlusRBurnSingleAndMultiSession) {
    burnsTwoSessions("DVD+R_DL", false);
}

TEST_F(Journey, VerifyOfABurnedSessionPassesAndFindsAChangedByte) {
    std::string contents = patterned(250000, 'v');
    std::string tree = makeTree("verified", {{"kept.bin", contents}});
    ProgramResult cd = tukp({"burn", tree, "--writer", cdWriter, "--verify"});
    ASSERT_EQ(cd.exitStatus, 0) << cd.out;
    EXPECT_NE(cd.out.find("verifying"), std::string::npos) << cd.out;
    EXPECT_EQ(isoFile(disc("0"), "/kept.bin"), contents);

    ProgramResult dvd = tukp({"burn", tree, "--medium", "DVD+R", "--verify"});
    ASSERT_EQ(dvd.exitStatus, 0) << dvd.out;
    EXPECT_NE(dvd.out.find("verifying"), std::string::npos) << dvd.out;
    EXPECT_EQ(isoFile(disc("1"), "/kept.bin"), contents);

    // A disc that does not hold what was sent fails the job.
    ASSERT_EQ(ctl({"fault", "0", "verifydiff"}), 0);
    ProgramResult bad = tukp({"burn", tree, "--writer", cdWriter, "--verify"});
    EXPECT_NE(bad.exitStatus, 0) << bad.out;
    EXPECT_NE(bad.out.find("verify errors"), std::string::npos) << bad.out;
    EXPECT_NE(isoFile(disc("0"), "/kept.bin"), contents) << "the fault changed the file";
}

TEST_F(Journey, AudioCdFromWavMp3AndOgg) {
    std::string dir = makeTree("audio", {});
    std::string wav = dir + "/one.wav", mp3 = dir + "/two.mp3", ogg = dir + "/three.ogg";
    ASSERT_EQ(harness
                  .runProgram("/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav,
                                               "synth", "2", "sine", "440"})
                  .exitStatus,
              0);
    ASSERT_EQ(harness.runProgram("/usr/bin/lame", {"--quiet", wav, mp3}).exitStatus, 0);
    ASSERT_EQ(harness.runProgram("/usr/bin/oggenc", {"--quiet", "-o", ogg, wav}).exitStatus, 0);
    if (geteuid() == 0) harness.runProgram("/bin/chmod", {"-R", "a+rX", dir});
    ProgramResult burned = tukp({"burn", wav, mp3, ogg, "--writer", cdWriter});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out;
    std::string tracks = ctlOut({"show", "0"});
    for (const char* track : {"track 1 ", "track 2 ", "track 3 "}) {
        size_t at = tracks.find(track);
        ASSERT_NE(at, std::string::npos) << track << tracks;
        std::string line = tracks.substr(at, tracks.find('\n', at) - at);
        EXPECT_NE(line.find(" audio "), std::string::npos) << line;
        // Two seconds of CD audio are 150 blocks; the decoders may add a little.
        long length = std::stol(line.substr(line.find(' ', line.find(' ', 6) + 1)));
        EXPECT_GE(length, 150) << line;
        EXPECT_LE(length, 160) << line;
    }
    EXPECT_EQ(tracks.find("track 4 "), std::string::npos) << tracks;
}

TEST_F(Journey, ImageDownload) {
    std::string contents = patterned(123457, 'i');
    std::string tree = makeTree("image", {{"in/the/image.bin", contents}});
    std::string iso = harness.root + "/downloaded.iso";
    ProgramResult made = tukp({"image", tree, "-o", iso});
    ASSERT_EQ(made.exitStatus, 0) << made.out;
    EXPECT_EQ(isoFile(iso, "/in/the/image.bin"), contents);
    EXPECT_NE(isoListing(iso).find("/in/the/image.bin"), std::string::npos);
}

TEST_F(Journey, WrongMediumIsEjectedWithCode901) {
    // The operator keeps putting DVD+R discs in; the job wants a DVD-RW.
    std::string tree = makeTree("wanted", {{"rw.txt", "rewritable\n"}});
    std::string out;
    pid_t client = startTukp({"burn", tree, "--medium", "DVD-RW"}, &out);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitForText(out, "DVD-RW expected, DVD+R found")) << slurp(out);
    ASSERT_EQ(ctl({"operator", "1", "DVD-RW"}), 0);
    ASSERT_EQ(waitTukp(client), 0) << slurp(out);
    EXPECT_EQ(show("1", "medium"), "DVD-RW");
    EXPECT_EQ(isoFile(disc("1"), "/rw.txt"), "rewritable\n");
}

// A master disc in the CD drive (the operator puts it back after each eject): the image an
// ordinary ISO builder made of a small tree.
class DiscJourney : public Journey {
protected:
    void SetUp() override {
        Journey::SetUp();
        if (HasFatalFailure()) return;
        contents = patterned(180000, 'm');
        std::string tree = makeTree("master", {{"master.bin", contents}});
        master = harness.root + "/master.iso";
        ASSERT_EQ(harness.runProgram("/usr/bin/genisoimage", {"-quiet", "-r", "-o", master, tree})
                      .exitStatus,
                  0);
        if (geteuid() == 0) harness.runProgram("/bin/chmod", {"a+r", master});
        ASSERT_EQ(ctl({"operator", "0", "keep"}), 0);
    }
    std::string contents, master;
};

TEST_F(DiscJourney, CopyOfADisc) {
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", master}), 0);
    ASSERT_EQ(ctl({"operator", "1", "CD-R"}), 0);
    ProgramResult copied = tukp({"copy"});
    ASSERT_EQ(copied.exitStatus, 0) << copied.out;
    EXPECT_NE(copied.out.find("Please insert the master CD"), std::string::npos) << copied.out;
    EXPECT_EQ(show("1", "medium"), "CD-R");
    EXPECT_EQ(isoFile(disc("1"), "/master.bin"), contents);
    EXPECT_NE(isoListing(disc("1")).find("/master.bin"), std::string::npos);
}

TEST_F(DiscJourney, BlankARewritableDiscAndWriteItAgain) {
    ASSERT_EQ(ctl({"load-image", "0", "CD-RW", master}), 0);
    ProgramResult blanked = tukp({"blank", "--fast", "--writer", cdWriter});
    ASSERT_EQ(blanked.exitStatus, 0) << blanked.out;
    EXPECT_EQ(show("0", "status"), "blank");
    EXPECT_EQ(slurp(disc("0")).find_first_not_of('\0'), std::string::npos) << "nothing is left";

    std::string tree = makeTree("again", {{"again.txt", "written again\n"}});
    ProgramResult burned = tukp({"burn", tree, "--writer", cdWriter, "--medium", "CD-RW"});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out;
    EXPECT_EQ(show("0", "medium"), "CD-RW");
    EXPECT_EQ(isoFile(disc("0"), "/again.txt"), "written again\n");
}

TEST_F(DiscJourney, ReadADiscIntoAKeptSession) {
    // Sessions outlive the connection for account holders only: the administrator adds one
    // with the account tool, as the documentation says.
    ProgramResult added = runInDemo(bin + "/ZUVoraredo", {"anna"}, "secret\nsecret\n");
    ASSERT_EQ(added.exitStatus, 0) << added.out << added.err;
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", master}), 0);
    std::vector<std::string> account = {"--user", "anna", "--password", "secret"};
    std::vector<std::string> read = account;
    read.insert(read.end(), {"read", "--session", "disc", "--writer", cdWriter});
    ProgramResult done = tukp(read);
    ASSERT_EQ(done.exitStatus, 0) << done.out;
    std::vector<std::string> list = account;
    list.push_back("sessions");
    EXPECT_NE(tukp(list).out.find("disc"), std::string::npos);
    std::string image = demo + "/spool/anna-disc/track001.iso";
    EXPECT_EQ(slurp(image), slurp(master)) << "the image holds the disc's bytes";
    EXPECT_EQ(isoFile(image, "/master.bin"), contents);
}

TEST_F(Journey, CtrlCWhileWaitingForAMediumCancelsTheJob) {
    // The operator feeds DVD+R discs, the job wants a DVD-RW: it waits until Ctrl-C.
    std::string tree = makeTree("cancelled", {{"never.txt", "never written\n"}});
    std::string out;
    pid_t client = startTukp({"burn", tree, "--medium", "DVD-RW"}, &out);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitForText(out, "DVD-RW expected, DVD+R found")) << slurp(out);
    ::kill(client, SIGINT);
    EXPECT_NE(waitTukp(client, 60000), 0) << "an interrupted run fails\n" << slurp(out);
    EXPECT_EQ(ctlOut({"runs", "1"}).find("growisofs"), std::string::npos) << "nothing was written";
    // The writer is free again: the next job on it runs at once.
    ProgramResult next = tukp({"burn", tree, "--medium", "DVD+R"});
    ASSERT_EQ(next.exitStatus, 0) << next.out;
    EXPECT_EQ(isoFile(disc("1"), "/never.txt"), "never written\n");
}
