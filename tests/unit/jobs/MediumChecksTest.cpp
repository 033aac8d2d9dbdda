// The medium checks of a writer slot held by the test thread, on the connection's channel: the disc
// queries against the simulated drive (no disc, tray closed or open, becoming ready; the TOC of a
// blank and of a written disc), the multi-session numbers from scripted cdrecord output, every
// acceptance rule with its coded messages and the eject, and the wait for a medium: cancelled,
// timed out (moved clock), and a foreign disc that an answer of the client makes acceptable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/MediumChecks.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionFixture.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/StandInTools.h"

namespace {

using Lines = std::vector<std::string>;

const std::string binDir = RIZ_BIN_DIR;

using riz_test::readFile;
using riz_test::writeFile;

// Runs a program to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    return text;
}

}  // namespace

class MediumInspectionTest : public ConnectionFixture {
protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        setenv("SIMDRIVE_STATE", (root + "/sim").c_str(), 1);
        setenv("SIMDRIVE_TICK", "0", 1);
        setenv("SIMDRIVE_RATE", "0", 1);
        // The verify program's part: the preparer field of the volume descriptor of the session
        // that starts at the given sector, read from the simulated disc.
        writeFile(root + "/verify", riz_test::preparerVerifyScript(binDir), 0755);
        configure(binDir + "/cdrecord-dummy");
        ctl({"init"});
        ctl({"operator", "0", "none"});
        openConnection();
        ASSERT_TRUE(claimWriterSlot(0, server.get(), 0));
        // The slot table lives for the whole process: what an earlier test learnt about the
        // medium (a DVD type, a blank state) must not decide this one.
        medium().reset();
    }

    void TearDown() override {
        releaseWriterSlot(0);
        Clock::setOffset(0);
        ConnectionFixture::TearDown();
    }

    // Loads a configuration whose cdrecord is the given program, with one writer at 0,0,0.
    void configure(const std::string& cdrecord, const std::string& more = "simulation = on\n") {
        loadConfiguration(more + "cdrecordSimulationPath = " + cdrecord +
                          "\nverifySimulationPath = " + root +
                          "/verify\nDVDSupport = off\nejectOnReservation = off\nwaitForCD = 1\n");
        addWriter(0, "0,0,0", "/dev/sr0", "SIMDRIVE CD-RW SC-5224 1.00").CD_R = 48;
        publish();
    }

    // The writer's device as another drive's, for the settings published from now on.
    void useRawDevice(const char* device) {
        configuration().writers[0].rawDevice.assign(device);
        publish();
    }

    // The checks of slot 0 with the settings published last, as a job started now takes them.
    MediumChecks checks() { return MediumChecks(*server, *channel, 0, jobSettings()); }

    // A setting of one test (published to the job's snapshot), put back after it.
    void setBoolean(const char* name, bool value) { settings.set(name, value); }

    // A cdrecord that records its arguments and prints the file named after its command.
    void useScriptedCdrecord() {
        writeFile(root + "/cdrecord",
                  "#!/bin/sh\necho \"$*\" >> " + root +
                      "/runs\n"
                      "case \"$*\" in *-toc*) cat " +
                      root + "/toc; grep -q 'Cannot read TOC' " + root +
                      "/toc && exit 255;; *-msinfo*) cat " + root + "/msinfo;; esac\nexit 0\n",
                  0755);
        configure(root + "/cdrecord");
    }

    std::string ctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{binDir + "/simdrive-ctl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv);
    }

    std::string trayOf(int drive) {
        std::string state = ctl({"show", std::to_string(drive)});
        size_t at = state.find("tray ");
        return at == std::string::npos ? "" : state.substr(at + 5, state.find('\n', at) - at - 5);
    }

    // A disc holding one open session built by the real image builder with this preparer.
    void loadDisc(const std::string& preparer) {
        std::string tree = root + "/tree";
        mkdir(tree.c_str(), 0755);
        writeFile(tree + "/file.txt", "contents\n");
        run({"/usr/bin/genisoimage", "-quiet", "-p", preparer, "-o", root + "/image.iso", tree});
        ctl({"load-image", "0", "CD-R", root + "/image.iso", "open"});
    }

    MediumRecord& medium() { return writerSlot(0).medium; }

    ScopedSettings& settings = own.settings;
};

TEST_F(MediumInspectionTest, NoDiscByTheDrivesAnswers) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setUp;  // simdrive-ctl commands
        bool openTray;
        int result;
        const char* trayAfter;
    } cases[] = {
        {"disc in the drive", {{"insert", "0", "CD-R"}}, true, 0, "closed"},
        // Empty with the tray closed: asked again after a second, then opened for the user.
        {"empty, tray opened for the user", {{"remove", "0"}, {"close", "0"}}, true, 1, "open"},
        {"empty, tray left alone", {{"remove", "0"}, {"close", "0"}}, false, 1, "closed"},
        {"tray open", {{"insert", "0", "CD-R"}, {"open", "0"}}, true, 1, "open"},
        {"becoming ready",
         {{"insert", "0", "CD-R"}, {"fault", "0", "notready", "1"}},
         true,
         0,
         "closed"},
        // A device that does not answer is reset and its tray opened before it is asked again.
        {"no such device",
         {{"insert", "0", "CD-R"}, {"close", "0"}, {"fault", "0", "noopen"}},
         true,
         1,
         "open"},
    };
    for (const Case& c : cases) {
        for (const auto& command : c.setUp) ctl(command);
        EXPECT_EQ(checks().noDisc(c.openTray), c.result) << c.name;
        EXPECT_EQ(trayOf(0), c.trayAfter) << c.name;
    }
}

TEST_F(MediumInspectionTest, TableOfContentsOfABlankAndOfAWrittenDisc) {
    checks().readTOC();
    EXPECT_EQ(medium().blankState, 1);
    EXPECT_EQ(medium().lastSessionStart, -1);
    EXPECT_EQ(writerSlot(0).burnFree.load(), 1);
    loadDisc("Key: abc, host");
    checks().readTOC();
    EXPECT_EQ(medium().blankState, 0);
    EXPECT_EQ(medium().lastSessionStart, 0);
    checks().readISOHeader();
    EXPECT_STREQ(medium().preparerId.cStr(), "Key: abc, host");
}

// The checks name their writer themselves: a job holding two drives in one thread (the copy job)
// keeps one out of the thread's view, and a check on it must still work.
TEST_F(MediumInspectionTest, ChecksWorkOnTheirWriterWhateverTheThreadHolds) {
    releaseWriterSlot(0);
    medium().blankState = 5;
    checks().readTOC();
    EXPECT_EQ(medium().blankState, 1);
    EXPECT_EQ(checks().noDisc(false), 0);
    ASSERT_TRUE(claimWriterSlot(0, server.get(), 0));
}

// A table of contents that was not read says nothing about the disc: only cdrecord's own report
// of a blank disc makes it blank, only a whole table makes it written.
TEST_F(MediumInspectionTest, UnreadableTableOfContentsIsAnError) {
    useScriptedCdrecord();
    const std::string cannot = "cannot read the table of contents";
    struct Case {
        const char* toc;
        const char* exit;  // how the scripted -toc run ends
        const char* thrown;
        int blankState;
    } cases[] = {
        {"cdrecord: Cannot read TOC header\n", "", "", 1},
        {"first: 1 last 1\ntrack:   1 lba:         0 (0) 00:02:00 adr: 1 control: 4 mode: 1\n", "",
         "", 0},
        {"", "", cannot.c_str(), -1},                                  // silence
        {"\x01\x7f garbled\n#####\n", "", cannot.c_str(), -1},         // garbage
        {"first: 1 last 1\n", "kill -SEGV $$\n", cannot.c_str(), -1},  // a crash
        // A table cut off by a crash is no table either.
        {"first: 1 last 1\ntrack:   1 lba:         0 (0) 00:02:00 adr: 1 control: 4 mode: 1\n",
         "kill -SEGV $$\n", cannot.c_str(), -1},
        {"cdrecord: Cannot read TOC header\n", "kill -KILL $$\n", cannot.c_str(), -1},
    };
    for (const Case& c : cases) {
        writeFile(root + "/toc", c.toc);
        writeFile(root + "/cdrecord",
                  std::string("#!/bin/sh\ncat ") + root + "/toc\n" + c.exit +
                      "grep -q 'Cannot read TOC' " + root + "/toc && exit 255\nexit 0\n",
                  0755);
        medium().blankState = 5;
        EXPECT_EQ(thrownBy([&] { checks().readTOC(); }), c.thrown) << c.toc << c.exit;
        EXPECT_EQ(medium().blankState, c.blankState) << c.toc << c.exit;
    }
}

TEST_F(MediumInspectionTest, DvdMediaInformation) {
    configure(binDir + "/cdrecord-dummy",
              "simulation = off\ndvd+rw-mediainfoPath = " + binDir + "/dvd+rw-mediainfo-dummy\n");
    useRawDevice("/dev/sr1");
    struct Case {
        std::vector<std::string> setUp;
        const char* type;
        int blank;
    } cases[] = {
        {{"insert", "1", "DVD+RW"}, "DVD+RW", 1},
        {{"insert", "1", "DVD-R"}, "DVD-R", 1},
        {{"insert", "1", "CD-R"}, "CD-R", 0},
        // An appendable disc: its first track is written, a later one still blank.
        {{"load-image", "1", "DVD+R", root + "/image.iso", "open"}, "DVD+R", 0},
    };
    std::string tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    run({"/usr/bin/genisoimage", "-quiet", "-o", root + "/image.iso", tree});
    for (const Case& c : cases) {
        ctl(c.setUp);
        medium().reset();
        medium().mediumType.assign("unknown");
        checks().run_DVDplusRW_mediainfo();
        EXPECT_STREQ(medium().mediumType.cStr(), c.type) << c.setUp[2];
        EXPECT_EQ(medium().blankState, c.blank) << c.setUp[2];
    }
    // In simulation the stand-in is asked too (the wanted type does not stand for the medium:
    // a blank disc must be known as blank, or its first session would be appended).
    configure(binDir + "/cdrecord-dummy", "simulation = on\ndvd+rw-mediainfoSimulationPath = " +
                                              binDir + "/dvd+rw-mediainfo-dummy\n");
    useRawDevice("/dev/sr1");
    ctl({"insert", "1", "DVD-RW"});
    server->options.medium.assign("DVD-RAM");
    medium().reset();
    checks().run_DVDplusRW_mediainfo();
    EXPECT_STREQ(medium().mediumType.cStr(), "DVD-RW");
    EXPECT_EQ(medium().blankState, 1);
}

// The rules for the tool's lines themselves, against scripted output: a blank found by one
// line is never taken back by a later one, and only the first track state counts.
TEST_F(MediumInspectionTest, DvdMediaInformationLineRules) {
    writeFile(root + "/mediainfo", "#!/bin/sh\ncat " + root + "/mediainfo.out\n", 0755);
    configure(binDir + "/cdrecord-dummy",
              "simulation = off\ndvd+rw-mediainfoPath = " + root + "/mediainfo\n");
    struct Case {
        const char* output;
        const char* type;
        int blank;
    } cases[] = {
        {" Mounted Media:         1Ah, DVD+RW\n Disc status:           blank\n"
         " Disc status:           complete\n",
         "DVD+RW", 1},
        {" Mounted Media:         1Bh, DVD+R\n Disc status:           appendable\n"
         " Track State:           blank\n Track State:           complete\n",
         "DVD+R", 1},
        {" Mounted Media:         11h, DVD-R Sequential\n Disc status:           appendable\n"
         " Track State:           complete\n Track State:           blank\n",
         "DVD-R", 0},
        {"Nothing the rules know\n", "unknown", 0},
        {":-( non-DVD media mounted, exiting...\n", "CD-R", 0},
    };
    for (const Case& c : cases) {
        writeFile(root + "/mediainfo.out", c.output);
        medium().reset();
        medium().mediumType.assign("unknown");
        checks().run_DVDplusRW_mediainfo();
        EXPECT_STREQ(medium().mediumType.cStr(), c.type) << c.output;
        EXPECT_EQ(medium().blankState, c.blank) << c.output;
    }
}

TEST_F(MediumInspectionTest, MultiSessionNumbers) {
    useScriptedCdrecord();
    struct Case {
        const char* output;
        int start, next;
        const char* error;
        Lines replies;
    } cases[] = {
        {"0,11400\n", 0, 11400, "", {"HINT msinfo 0 22800"}},
        {"cdrecord: some warning\n13000,24400\n1,2\n",
         13000,
         24400,
         "",
         {"HINT msinfo 26000 48800"}},
        {"20000,11400\n", 20000, 11400, "invalid session offset", {}},
        {"", 0, 0, "", {"HINT msinfo 0 0"}},
    };
    for (const Case& c : cases) {
        writeFile(root + "/msinfo", c.output);
        medium().reset();
        EXPECT_EQ(thrownBy([&] { checks().msinfo(); }), c.error) << c.output;
        EXPECT_EQ(medium().lastSessionStart, c.start) << c.output;
        EXPECT_EQ(medium().nextWritableAddress, c.next) << c.output;
        EXPECT_EQ(replies(), c.replies) << c.output;
    }
}

TEST_F(MediumInspectionTest, AcceptanceRules) {
    useScriptedCdrecord();
    // What cdrecord prints for a blank and for a written disc.
    const std::string blank = "cdrecord: Cannot read TOC header\ncdrecord: Cannot read TOC/PMA\n";
    const std::string written =
        "first: 1 last 1\n"
        "track:   1 lba:       300 (1200) 00:06:00 adr: 1 control: 4\n"
        "track:lout lba:       900 (3600) 00:14:00 adr: 1 control: 4\n";
    const std::string tocHint = "HINT Medium detected. Reading TOC...";
    const std::string idHint = "HINT Medium not empty. Reading user ID...";
    struct Case {
        const char* name;
        const char* found;   // medium type in the record
        const char* wanted;  // option medium
        bool writeProtection, waitForEmpty, rejectEmpty, rejectWithoutId;
        const char* acceptKey;
        bool blank;
        const char* preparer;
        int result;
        Lines replies;
        const char* wantedAfter;
    } cases[] = {
        {"a CD-RW request takes a CD-R",
         "CD-R",
         "CD-RW",
         true,
         false,
         false,
         false,
         "",
         true,
         "",
         1,
         {tocHint},
         "CD-R"},
        {"wrong medium type",
         "CD-R",
         "DVD+R",
         true,
         false,
         false,
         false,
         "",
         true,
         "",
         0,
         {"901 CD-R", "901 DVD+R expected, CD-R found -> eject"},
         "DVD+R"},
        {"unprotected, anything goes",
         "CD-R",
         "",
         false,
         false,
         false,
         false,
         "",
         false,
         "",
         1,
         {},
         ""},
        {"unprotected, waiting for an empty one",
         "CD-R",
         "",
         false,
         true,
         false,
         false,
         "",
         false,
         "",
         0,
         {"900 not empty -> eject"},
         ""},
        {"unprotected, empty as wanted",
         "CD-R",
         "",
         false,
         true,
         false,
         false,
         "",
         true,
         "",
         1,
         {},
         ""},
        {"blank accepted",
         "CD-R",
         "CD-R",
         true,
         false,
         false,
         false,
         "",
         true,
         "",
         1,
         {tocHint},
         "CD-R"},
        {"blank refused",
         "CD-R",
         "",
         true,
         false,
         true,
         false,
         "",
         true,
         "",
         0,
         {tocHint, "902 medium is blank -> eject"},
         ""},
        {"written, waiting for an empty one",
         "CD-R",
         "",
         true,
         true,
         false,
         false,
         "",
         false,
         "",
         0,
         {tocHint, "900 not empty -> eject"},
         ""},
        {"no blank after the colon is no user ID",
         "CD-R",
         "",
         true,
         false,
         false,
         false,
         "",
         false,
         "Key:abc, host",
         1,
         {tocHint, idHint},
         ""},
        {"no user ID refused",
         "CD-R",
         "",
         true,
         false,
         false,
         true,
         "",
         false,
         "volume by x",
         0,
         {tocHint, idHint, "904 no user ID -> eject"},
         ""},
        {"own key, any case",
         "CD-R",
         "",
         true,
         false,
         false,
         true,
         "ABC",
         false,
         "KEY: abc, server",
         1,
         {tocHint, idHint, "903 abc"},
         ""},
        {"foreign key",
         "CD-R",
         "",
         true,
         false,
         false,
         false,
         "alice",
         false,
         "Key: bob, server",
         0,
         {tocHint, idHint, "903 bob", "905 invalid user ID \"bob\" -> eject"},
         ""},
        {"key without the separators",
         "CD-R",
         "",
         true,
         false,
         false,
         false,
         "alice",
         false,
         "Key: bob",
         0,
         {tocHint, idHint, "905 invalid user ID \"\" -> eject"},
         ""},
    };
    for (const Case& c : cases) {
        setBoolean("writeProtection", c.writeProtection);
        server->options.reset();
        server->options.medium.assign(c.wanted);
        server->options.waitForEmptyCD = c.waitForEmpty;
        server->options.rejectEmptyCD = c.rejectEmpty;
        server->options.rejectWithoutUserID = c.rejectWithoutId;
        server->options.acceptKey.assign(c.acceptKey);
        medium().reset();
        medium().mediumType.assign(c.found);
        writeFile(root + "/toc", c.blank ? blank : written);
        writeFile(root + "/verify",
                  std::string("#!/bin/sh\necho 'preparer ID = ") + c.preparer + "'\n", 0755);
        writeFile(root + "/runs", "");
        EXPECT_EQ(checks().isMediumOK(), c.result) << c.name;
        EXPECT_EQ(replies(), c.replies) << c.name;
        EXPECT_STREQ(server->options.medium.cStr(), c.wantedAfter) << c.name;
        std::string runs = readFile(root + "/runs");
        EXPECT_EQ(runs.find("-eject") != std::string::npos, c.result == 0) << c.name << runs;
        if (!c.blank && c.writeProtection) {
            EXPECT_EQ(medium().lastSessionStart, 300) << c.name;
        }
    }
}

TEST_F(MediumInspectionTest, WaitCancelledByTheClientClosesTheTray) {
    ctl({"remove", "0"});
    send("cancel\n");
    EXPECT_EQ(thrownBy([&] { checks().waitForMedium(); }), "reservation cancelled");
    Lines lines = replies();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO The CD-writer No. 1 (CD-R(W)) was reserved for 1 minutes.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "HINT writer reserved"), lines.end());
    EXPECT_EQ(lines.back(), "300 cancelled");
    EXPECT_TRUE(server->stopRequested);
    EXPECT_EQ(trayOf(0), "closed");  // opened for the user, closed again when giving up
}

TEST_F(MediumInspectionTest, WaitGivesUpAtTheDeadline) {
    ctl({"remove", "0"});
    Lines seen;
    std::thread user([&] {
        // Once the writer is reserved the deadline is set: move the clock past it, then answer
        // something that is no answer to the wait.
        std::string buffer;
        char c;
        while (::read(client, &c, 1) == 1) {
            if (c != '\n') {
                buffer += c;
                continue;
            }
            seen.push_back(buffer);
            if (buffer == "HINT writer reserved") break;
            buffer.clear();
        }
        Clock::setOffset(120);
        std::string answer = "setCopies 2\n";
        EXPECT_EQ(::write(client, answer.data(), answer.size()), (ssize_t)answer.size());
    });
    EXPECT_EQ(thrownBy([&] { checks().waitForMedium(); }), "reservation timeout");
    user.join();
    EXPECT_EQ(seen.back(), "HINT writer reserved");
    EXPECT_TRUE(server->pendingLine);  // the line runs as a command after the job
    EXPECT_STREQ(server->lineStr, "setCopies 2");
    EXPECT_EQ(trayOf(0), "closed");
}

TEST_F(MediumInspectionTest, AForeignDiscIsAcceptedAfterTheClientNamesItsKey) {
    loadDisc("Key: bob, otherhost");
    server->options.acceptKey.assign("alice");
    send("setAcceptKey bob\n");
    checks().waitForMedium();
    Lines lines = replies();
    auto count = [&](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count("905 invalid user ID \"bob\" -> eject"), 1);
    EXPECT_EQ(count("903 bob"), 2);
    EXPECT_EQ(lines.back(), "HINT CD detected");
    EXPECT_STREQ(server->options.acceptKey.cStr(), "bob");
    EXPECT_EQ(trayOf(0), "closed");
}
