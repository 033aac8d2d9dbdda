// End to end: "burnSession" through the real daemon on simulated writers, with the real image
// builder behind the simulated drives' shim. The disc each burn leaves behind is read back with
// an independent ISO 9660 reader (isoinfo), so names, contents, the preparer field and the
// sessions are checked as a real reader sees them; the simulated drive's run record shows what
// cdrecord was asked to do.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/StandInTools.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::pattern;
using riz_test::putFile;

namespace {

int countLines(const std::vector<std::string>& lines, const std::string& text) {
    int count = 0;
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) count++;
    }
    return count;
}

}  // namespace

class BurnTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("ejectOnReservation = off");
        harness.setEnv("SIMDRIVE_RATE", "0");
        bin = riz_test::Harness::binDir();
        ASSERT_EQ(ctl({"init"}), 0);
        harness.writeAccount("anna", "secret");
    }

    // Starts the daemon; the written disc stays in the writer unless eject is asked for.
    bool startDaemon(bool eject = false) {
        harness.addConfigLine(eject ? "ejectOnDone = on" : "ejectOnDone = off");
        return harness.start();
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }
    std::string ctlOut(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).out;
    }
    std::string isoinfo(const std::string& drive, const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {"-i", disc(drive)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return harness.runProgram("/usr/bin/isoinfo", arguments).out;
    }
    std::string disc(const std::string& drive) {
        std::string path = ctlOut({"disc", drive});
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }

    // A logged-in connection (protocol 4: no file system extension is on by default) with an
    // open session.
    std::unique_ptr<Client> session(const std::string& name = "disc") {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4").back() != "OK ") return nullptr;
        if (client->command("login anna secret").back().rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession " + name).back() != "OK ") return nullptr;
        return client;
    }
    // Names the CD writer (drive 0), so that the DVD drive stays out of the job.
    static bool useCdWriter(Client& client) {
        return client.command("setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201.").back() == "OK ";
    }
    // The cdrecord writes the drive recorded, one per line.
    std::vector<std::string> writeRuns(const std::string& drive) {
        std::vector<std::string> writes;
        for (const std::string& run : riz_test::splitLines(ctlOut({"runs", drive}))) {
            if (run.find("cdrecord") != std::string::npos && run.find("-v") != std::string::npos)
                writes.push_back(run);
        }
        return writes;
    }

    std::string bin;
};

TEST_F(BurnTest, DataSessionOnTheFlyReadsBackWithNamesContentsAndKey) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    std::string big = pattern(300000, 1);
    ASSERT_EQ(putFile(*client, "Mixed%20Case%20Name.txt", "hello disc\n"), "OK file stored");
    ASSERT_EQ(putFile(*client, "deep/er/data.bin", big), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    for (const char* option : {"setJoliet", "setRockRidge", "setVolumeID DISC%20ONE",
                               "setWriteProtection secret-key", "setShowMkisofs"}) {
        ASSERT_EQ(client->command(option).back(), "OK ") << option;
    }
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    for (const char* stage :
         {"HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready",
          "HINT cdrecord started", "HINT fixating", "HINT percentDone 100"}) {
        EXPECT_TRUE(anyLineContains(reply, stage)) << stage << "\n" << riz_test::joinLines(reply);
    }
    EXPECT_TRUE(anyLineContains(reply, "HINT capacity ")) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "HINT Track 01: ")) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "MKISOFS Total extents scheduled to be written = "));
    EXPECT_TRUE(anyLineContains(reply, "CDRECORD Starting to write CD/DVD at speed"));

    std::string listing = isoinfo("0", {"-R", "-l"});
    EXPECT_NE(listing.find("Mixed Case Name.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("data.bin"), std::string::npos) << listing;
    EXPECT_NE(isoinfo("0", {"-J", "-l"}).find("Mixed Case Name.txt"), std::string::npos);
    EXPECT_EQ(isoinfo("0", {"-R", "-x", "/deep/er/data.bin"}), big);
    EXPECT_EQ(isoinfo("0", {"-R", "-x", "/Mixed Case Name.txt"}), "hello disc\n");
    std::string header = isoinfo("0", {"-d"});
    EXPECT_NE(header.find("Volume id: DISC ONE"), std::string::npos) << header;
    EXPECT_NE(header.find("Data preparer id: Key: secret-key, RIZedezuv Pro 2.7.3d"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("Publisher id: "), std::string::npos);
    EXPECT_NE(header.find(", User: anna, Org: unknown"), std::string::npos) << header;

    std::vector<std::string> writes = writeRuns("0");
    ASSERT_EQ(writes.size(), 1u) << ctlOut({"runs", "0"});
    // The grace time is the one the tool check took from this cdrecord's help.
    for (const char* word : {"-multi", "speed=8", "-waiti", "-data", "tsize=", "gracetime=2"}) {
        EXPECT_NE(writes[0].find(word), std::string::npos) << word << " in " << writes[0];
    }
    // The job record.
    std::string history = harness.readFile("log/sessions");
    EXPECT_NE(history.find(" anna "), std::string::npos) << history;
    EXPECT_NE(history.find(" S OK\n"), std::string::npos) << history;
    EXPECT_NE(harness.readFile("log/CDinfos").find(" OK\n"), std::string::npos);
    // The session is closed after the job.
    EXPECT_EQ(client->command("burnSession").back(), "ERR no open session");
}

TEST_F(BurnTest, ImageFileWriteAndSecondSessionSeesBothSessions) {
    harness.addConfigLine("imageOnTheFly = off");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session("first");
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "one.txt", "first session\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    ASSERT_EQ(client->command("setRockRidge").back(), "OK ");
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    std::vector<std::string> writes = writeRuns("0");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("cdimage"), std::string::npos) << writes[0];
    EXPECT_EQ(writes[0].find("tsize="), std::string::npos) << writes[0];

    ASSERT_EQ(client->command("newSession second").back(), "OK ");
    ASSERT_EQ(putFile(*client, "two.txt", "second session\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    ASSERT_EQ(client->command("setRockRidge").back(), "OK ");
    reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "HINT msinfo ")) << riz_test::joinLines(reply);

    // A reader of the last session sees the files of both.
    std::string msinfo = ctlOut({"msinfo", "0"});
    std::string last = msinfo.substr(0, msinfo.find(','));
    ASSERT_NE(last, "0") << msinfo;
    std::string listing = isoinfo("0", {"-T", last, "-R", "-l"});
    EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two.txt"), std::string::npos) << listing;
    EXPECT_EQ(isoinfo("0", {"-T", last, "-R", "-x", "/one.txt"}), "first session\n");
    EXPECT_EQ(isoinfo("0", {"-T", last, "-R", "-x", "/two.txt"}), "second session\n");
    std::string show = ctlOut({"show", "0"});
    EXPECT_EQ(countLines(riz_test::splitLines(show), "track "), 2) << show;
}

TEST_F(BurnTest, AudioSessionOfLinkedTracks) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    // Two CD-audio WAV files on the server, linked as tracks.
    std::string wav;
    auto le = [&wav](unsigned value, int bytes) {
        for (int i = 0; i < bytes; i++) wav += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    std::string samples = pattern(2352 * 300, 7);
    wav = "RIFF";
    le(36 + samples.size(), 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(2, 2);
    le(44100, 4);
    le(44100 * 4, 4);
    le(4, 2);
    le(16, 2);
    wav += "data";
    le(samples.size(), 4);
    wav += samples;
    harness.writeFile("export/a.wav", wav);
    harness.writeFile("export/b.wav", wav);
    auto client = session("audio");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("linkTrack /a.wav wav").back().rfind("OK", 0), 0u);
    EXPECT_EQ(client->command("linkTrack /b.wav wav").back().rfind("OK", 0), 0u);
    ASSERT_TRUE(useCdWriter(*client));
    ASSERT_EQ(client->command("setDAO").back(), "OK ");
    ASSERT_EQ(client->command("setCloseCD").back(), "OK ");
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_FALSE(anyLineContains(reply, "HINT making image"));
    std::vector<std::string> writes = writeRuns("0");
    ASSERT_EQ(writes.size(), 1u);
    const std::string& run = writes[0];
    EXPECT_NE(run.find("speed=8\t-v\t-pad\t-dao\t"), std::string::npos) << run;
    EXPECT_NE(run.find("track001.wav\t"), std::string::npos) << run;
    EXPECT_NE(run.find("track002.wav"), std::string::npos) << run;
    EXPECT_EQ(run.find("-multi"), std::string::npos) << run;
    EXPECT_EQ(run.find("-tao"), std::string::npos) << run;
    EXPECT_NE(harness.readFile("log/sessions").find(" A OK\n"), std::string::npos);
}

// Retries, errors and their record.
TEST_F(BurnTest, PowerCalibrationErrorIsRetriedAfterEjectAndLoad) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"fault", "0", "pca"}), 0);
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", "calibrated\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    std::vector<std::string> runs = riz_test::splitLines(ctlOut({"runs", "0"}));
    // The failed write, an eject and a load, and the second write.
    int firstWrite = -1, eject = -1, load = -1, secondWrite = -1;
    for (int i = 0; i < static_cast<int>(runs.size()); i++) {
        const std::string& run = runs[i];
        bool write = run.find("\t-v\t") != std::string::npos;
        if (write && firstWrite < 0) {
            firstWrite = i;
        } else if (write) {
            secondWrite = i;
        } else if (firstWrite >= 0 && run.find("-eject") != std::string::npos) {
            eject = i;
        } else if (eject >= 0 && run.find("-load") != std::string::npos) {
            load = i;
        }
    }
    EXPECT_TRUE(firstWrite >= 0 && firstWrite < eject && eject < load && load < secondWrite)
        << ctlOut({"runs", "0"});
    EXPECT_TRUE(harness.waitForLog("Server::run_cdrecord() retry 1"));
    EXPECT_EQ(isoinfo("0", {"-x", "/A.TXT;1"}), "calibrated\n");
}

TEST_F(BurnTest, TooLittleRoomForAnotherSessionClosesTheDisc) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"insert", "0", "CD-R", "6000"}), 0);
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", "closed\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "HINT CD was closed")) << riz_test::joinLines(reply);
    std::vector<std::string> writes = writeRuns("0");
    ASSERT_EQ(writes.size(), 2u) << ctlOut({"runs", "0"});
    EXPECT_NE(writes[0].find("-multi"), std::string::npos);
    EXPECT_EQ(writes[1].find("-multi"), std::string::npos);
    EXPECT_NE(ctlOut({"show", "0"}).find("complete"), std::string::npos) << ctlOut({"show", "0"});
}

TEST_F(BurnTest, SenseErrorFailsTheCopyWithItsTextAndIsRecorded) {
    harness.addConfigLine("eMailOnError = admin@example.org");
    harness.addConfigLine("askForProjectInfo = on");
    harness.addTool("mail", "#!/bin/sh\necho \"$@\" >> " + harness.root + "/mails\ncat >> " +
                                harness.root + "/mails\n");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    ASSERT_EQ(ctl({"fault", "0", "sense", "3", "0C", "00", "write error"}), 0);
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", pattern(200000, 3)), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    std::vector<std::string> reply = client->command("burnSession", 120000);
    EXPECT_EQ(reply.back(), "ERR write error") << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_TRUE(anyLineContains(reply, "401 write error")) << riz_test::joinLines(reply);

    std::string history = harness.readFile("log/sessions");
    EXPECT_NE(history.find(" anna "), std::string::npos) << history;
    EXPECT_NE(history.find(" S write_error"), std::string::npos) << history;
    std::string infos = harness.readFile("log/CDinfos");
    EXPECT_NE(infos.find(" R "), std::string::npos) << infos;
    EXPECT_NE(infos.find(" write_error\n"), std::string::npos) << infos;
    // The notice is sent beside the job, not by it.
    std::string mails;
    for (int i = 0; i < 200 && mails.find(" anna S write error") == std::string::npos; i++) {
        ::usleep(50 * 1000);
        mails = harness.readFile("mails");
    }
    EXPECT_NE(mails.find("-s CD-Writer-Error -- admin@example.org"), std::string::npos) << mails;
    // The notice names user and result as the history line does: one word each.
    EXPECT_NE(mails.find(" anna S write_error"), std::string::npos) << mails;
    // The writer is free again: the next burn of the same client works.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(client->command("newSession again").back(), "OK ");
    ASSERT_EQ(putFile(*client, "b.txt", "b\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    EXPECT_EQ(client->command("burnSession", 120000).back(), "OK cdrecord success");
    mails = harness.readFile("mails");
    EXPECT_EQ(mails.find("CD-Writer-Error"), mails.rfind("CD-Writer-Error")) << "one notice";
}

TEST_F(BurnTest, ThreeCopiesOnTwoWriters) {
    // Each copy takes a few seconds, so the second worker (which looks at its queue once a
    // second) gets its writer before the first one has written everything.
    harness.setEnv("SIMDRIVE_RATE", "4");
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_EQ(ctl({"operator", "1", "CD-R"}), 0);
    ASSERT_TRUE(startDaemon(true)) << harness.lastError();
    std::vector<std::string> greeting;
    auto client = harness.openCommandConnection(&greeting);
    ASSERT_TRUE(client) << riz_test::joinLines(greeting) << harness.readLog();
    ASSERT_EQ(client->command("setProtocol 6").back(), "OK ");
    ASSERT_EQ(client->command("login anna secret").back().rfind("OK", 0), 0u);
    ASSERT_EQ(client->command("newSession copies").back(), "OK ");
    ASSERT_EQ(putFile(*client, "a.txt", pattern(2000000, 4)), "OK file stored");
    ASSERT_EQ(client->command("setCopies 3").back(), "OK ");
    ASSERT_EQ(client->command("setMedium CD-R").back(), "OK ");
    std::vector<std::string> reply = client->command("burnSession", 180000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    for (int copy = 1; copy <= 3; copy++) {
        std::string text = "101 cdrecord success (copy " + std::to_string(copy) + ")";
        EXPECT_EQ(countLines(reply, text), 1) << text << "\n" << riz_test::joinLines(reply);
    }
    // Both writers took part, each line of a worker carries its writer.
    int onFirst = static_cast<int>(writeRuns("0").size());
    int onSecond = static_cast<int>(writeRuns("1").size());
    EXPECT_EQ(onFirst + onSecond, 3);
    EXPECT_GE(onFirst, 1);
    EXPECT_GE(onSecond, 1) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "W1 HINT cdrecord started")) << riz_test::joinLines(reply);
    EXPECT_TRUE(anyLineContains(reply, "W2 HINT cdrecord started")) << riz_test::joinLines(reply);
    EXPECT_EQ(countLines(riz_test::splitLines(harness.readFile("log/sessions")), " S OK"), 3);
}

// One writer's disc has too little room for another session, so its copy is written again
// without "-multi"; the copy on the other writer, which starts later (its table of contents
// takes a few seconds), keeps the option the client set.
TEST_F(BurnTest, RestartWithoutMultiStaysWithItsWriter) {
    // Writing takes a few seconds, so the second worker (which looks at its queue once a
    // second) takes the second copy before the first worker is done with its own and would
    // take that one too.
    harness.setEnv("SIMDRIVE_RATE", "2");
    ASSERT_EQ(ctl({"insert", "0", "CD-R", "6000"}), 0);
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_EQ(ctl({"fault", "1", "tochang", "3"}), 0);
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", pattern(100000, 6)), "OK file stored");
    ASSERT_EQ(client->command("setCopies 2").back(), "OK ");
    ASSERT_EQ(client->command("setMedium CD-R").back(), "OK ");
    std::vector<std::string> reply = client->command("burnSession", 180000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    std::vector<std::string> nearlyFull = writeRuns("0");
    ASSERT_EQ(nearlyFull.size(), 2u) << ctlOut({"runs", "0"});
    EXPECT_NE(nearlyFull[0].find("-multi"), std::string::npos) << nearlyFull[0];
    EXPECT_EQ(nearlyFull[1].find("-multi"), std::string::npos) << nearlyFull[1];
    std::vector<std::string> roomy = writeRuns("1");
    ASSERT_EQ(roomy.size(), 1u) << ctlOut({"runs", "1"});
    EXPECT_NE(roomy[0].find("-multi"), std::string::npos) << ctlOut({"runs"});
    EXPECT_NE(ctlOut({"show", "0"}).find("complete"), std::string::npos) << ctlOut({"show", "0"});
    EXPECT_NE(ctlOut({"show", "1"}).find("appendable"), std::string::npos) << ctlOut({"show", "1"});
}

// What a two-writer job accepts in each writer: an answer with a writer prefix is for that
// writer alone, one without a prefix for the whole job.
class TwoWriterAcceptanceTest : public BurnTest {
protected:
    // Two copies, one per writer, with the options given; the reply lines so far are in seen.
    std::unique_ptr<Client> startTwoCopies(const std::vector<std::string>& options) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        for (const std::string& line :
             {std::string("setProtocol 6"), std::string("login anna secret"),
              std::string("newSession both")}) {
            if (client->command(line).back().rfind("OK", 0) != 0) return nullptr;
        }
        if (putFile(*client, "a.txt", pattern(100000, 7)) != "OK file stored") return nullptr;
        for (const std::string& option : options) {
            if (client->command(option).back() != "OK ") return nullptr;
        }
        if (!client->sendLine("burnSession")) return nullptr;
        return client;
    }
    // Reads lines into seen until done(seen) holds; false at the final reply or a silence.
    template <typename Done>
    bool readUntil(Client& client, Done done) {
        std::string line;
        while (!done() && client.readLine(line, 60000)) {
            seen.push_back(line);
            if (Client::isFinal(line)) return done();
        }
        return done();
    }
    int seenSince(size_t from, const std::string& text) const {
        return countLines(std::vector<std::string>(seen.begin() + from, seen.end()), text);
    }
    std::vector<std::string> seen;
};

TEST_F(TwoWriterAcceptanceTest, PrefixedAnswerIsForItsWriterAlone) {
    harness.addConfigLine("writeProtection = on");
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_EQ(ctl({"operator", "1", "CD-R"}), 0);  // writer 1 has its operator from the start
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = startTwoCopies({"setCopies 2", "setMedium CD-R", "setRejectEmptyCD"});
    ASSERT_TRUE(client);
    const char* refused = "902 medium is blank -> eject";
    ASSERT_TRUE(readUntil(*client,
                          [&] {
                              return seenSince(0, std::string("W1 ") + refused) > 0 &&
                                     seenSince(0, std::string("W2 ") + refused) > 0;
                          }))
        << riz_test::joinLines(seen) << harness.readLog();

    ASSERT_TRUE(client->sendLine("W1 setAcceptEmptyCD"));
    size_t answered = seen.size();
    ASSERT_TRUE(readUntil(*client, [&] { return seenSince(answered, "W1 101 ") > 0; }))
        << riz_test::joinLines(seen) << harness.readLog();
    // The other writer goes on refusing blank discs: at least one more refusal after the first
    // writer's copy, and no disc taken.
    size_t written = seen.size();
    ASSERT_TRUE(
        readUntil(*client, [&] { return seenSince(written, std::string("W2 ") + refused) > 0; }))
        << riz_test::joinLines(seen) << harness.readLog();
    EXPECT_EQ(seenSince(0, "W2 HINT CD detected"), 0) << riz_test::joinLines(seen);
    EXPECT_TRUE(writeRuns("1").empty()) << ctlOut({"runs", "1"});

    ASSERT_TRUE(client->sendLine("W2 setAcceptEmptyCD"));
    std::vector<std::string> rest = client->readUntilFinal(120000);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "OK cdrecord success")
        << riz_test::joinLines(seen) << riz_test::joinLines(rest) << harness.readLog();
    EXPECT_EQ(writeRuns("0").size(), 1u) << ctlOut({"runs", "0"});
    EXPECT_EQ(writeRuns("1").size(), 1u) << ctlOut({"runs", "1"});
}

// An answer without a prefix reaches every writer of the job; one that names the medium "in the
// writer" cannot be meant for the connection's own thread and must not end the job early.
TEST_F(TwoWriterAcceptanceTest, AnswerWithoutPrefixIsForTheWholeJob) {
    harness.addConfigLine("writeProtection = on");
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_EQ(ctl({"operator", "1", "CD-R"}), 0);
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = startTwoCopies({"setCopies 2", "setMedium CD-R", "setRejectEmptyCD"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(readUntil(
        *client, [&] { return seenSince(0, "W1 902 ") > 0 && seenSince(0, "W2 902 ") > 0; }))
        << riz_test::joinLines(seen) << harness.readLog();
    ASSERT_TRUE(client->sendLine("setAcceptMedium"));
    ASSERT_TRUE(client->sendLine("setAcceptEmptyCD"));
    std::vector<std::string> rest = client->readUntilFinal(120000);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "OK cdrecord success")
        << riz_test::joinLines(seen) << riz_test::joinLines(rest) << harness.readLog();
    EXPECT_EQ(countLines(rest, "OK cdrecord success"), 1) << riz_test::joinLines(rest);
    EXPECT_EQ(writeRuns("0").size(), 1u) << ctlOut({"runs", "0"});
    EXPECT_EQ(writeRuns("1").size(), 1u) << ctlOut({"runs", "1"});
}

// The client's presence.
TEST_F(BurnTest, OfflineClientKeepsItsJobRunning) {
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", "offline\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    std::vector<std::string> reply = client->command("burnSession --reserveWriterOffline");
    ASSERT_EQ(reply.back(), "OK reserving and burning offline") << riz_test::joinLines(reply);
    client->close();
    ASSERT_TRUE(harness.waitForLog("cdrecord success", 60000)) << harness.readLog();
    EXPECT_NE(harness.readFile("log/sessions").find(" S OK\n"), std::string::npos);
    EXPECT_EQ(isoinfo("0", {"-x", "/A.TXT;1"}), "offline\n");
}

TEST_F(BurnTest, ClientThatDisconnectsMidBurnLeavesTheWriterFree) {
    harness.setEnv("SIMDRIVE_RATE", "4");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "big.bin", pattern(1500000, 5)), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    ASSERT_TRUE(client->sendLine("burnSession"));
    std::string line;
    bool started = false;
    while (!started && client->readLine(line, 60000)) started = line == "HINT cdrecord started";
    ASSERT_TRUE(started);
    client->close();
    // The job ends on its own and frees the writer for the next client.
    auto next = session("next");
    ASSERT_TRUE(next);
    ASSERT_EQ(putFile(*next, "b.txt", "next\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*next));
    ASSERT_EQ(ctl({"operator", "0", "CD-R"}), 0);
    ASSERT_EQ(next->command("setCloseCD").back(), "OK ");
    std::vector<std::string> reply = next->command("burnSession", 120000);
    EXPECT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_EQ(countLines(riz_test::splitLines(harness.readFile("log/sessions")), " S OK"), 2);
}

// Verification through the verify program (a stand-in that reports what a real one would).
class BurnVerifyTest : public BurnTest {
protected:
    void startWithVerifier(const std::string& report, int status) {
        std::string tool = harness.addTool(
            "verifier", "#!/bin/sh\necho \"$@\" >> " + harness.root +
                            "/verify-runs\n[ \"$1\" = -readISOHeader ] && exit 0\nprintf '" +
                            report + "'\nexit " + std::to_string(status) + "\n");
        harness.addConfigLine("verify = 2");
        harness.addConfigLine("verifySimulationPath = " + tool);
        ASSERT_TRUE(startDaemon()) << harness.lastError() << harness.readLog();
    }
    std::vector<std::string> burnVerified() {
        auto client = session();
        if (!client) return {"no session"};
        putFile(*client, "a.txt", pattern(100000, 9));
        useCdWriter(*client);
        client->command("setVerify");
        return client->command("burnSession", 120000);
    }
};

TEST_F(BurnVerifyTest, VerifiedDiscReportsProgress) {
    startWithVerifier("2 MB total\\n1 MB, 1\\n2 MB, 2\\nverify OK\\n", 0);
    std::vector<std::string> reply = burnVerified();
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    for (const char* line : {"HINT verifying", "HINT reload medium done", "DIVadovaz 2 MB total",
                             "HINT percentDone 50", "DIVadovaz verify OK"}) {
        EXPECT_TRUE(anyLineContains(reply, line)) << line << "\n" << riz_test::joinLines(reply);
    }
    std::string runs = harness.readFile("verify-runs");
    EXPECT_NE(runs.find("maxSpeed="), std::string::npos) << runs;
    EXPECT_NE(runs.find("/track001 "), std::string::npos) << runs;
}

TEST_F(BurnVerifyTest, DifferencesFailTheCopy) {
    startWithVerifier("1 MB total\\nerror: sector 20 differs\\nerror: sector 21 differs\\n", 1);
    std::vector<std::string> reply = burnVerified();
    EXPECT_EQ(reply.back(), "ERR 2 verify errors")
        << riz_test::joinLines(reply) << harness.readLog();
    EXPECT_NE(harness.readFile("log/sessions").find(" S 2_verify_errors\n"), std::string::npos);
}

TEST_F(BurnTest, FixationProgressFollowsTheEstimate) {
    // A simulated second lasts 0.2 s: the fixation of a blank CD-R at 8x takes about 5 s, while
    // the server expects (150 / 8) * 140 / 100 = 25 seconds and shows one step per second of
    // silence. How many steps there are depends on the machine; their values do not.
    harness.setEnv("SIMDRIVE_TICK", "0.2");
    ASSERT_TRUE(startDaemon()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "a.txt", "fixated\n"), "OK file stored");
    ASSERT_TRUE(useCdWriter(*client));
    std::vector<std::string> reply = client->command("burnSession", 120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << riz_test::joinLines(reply) << harness.readLog();
    std::vector<std::string> progress;
    bool fixating = false;
    for (const std::string& line : reply) {
        if (line == "HINT fixating") fixating = true;
        if (fixating && line.rfind("HINT percentDone ", 0) == 0)
            progress.push_back(line.substr(17));
    }
    ASSERT_GE(progress.size(), 2u) << riz_test::joinLines(reply);
    for (size_t step = 0; step + 1 < progress.size(); step++) {
        EXPECT_EQ(progress[step], std::to_string((step + 1) * 100 / 25))
            << riz_test::joinLines(reply);
    }
    EXPECT_EQ(progress.back(), "100");
    EXPECT_TRUE(harness.waitForLog("Fixating speed = 8, first session, estimated = 25"));
}
