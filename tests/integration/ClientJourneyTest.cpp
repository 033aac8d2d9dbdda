// End to end, as a user tries the client: the real tukp against the demo installation (see
// DemoInstallation.h). Ctrl-C during an upload and during writing, choosing a writer by its
// number or its label, options judged before the upload, the key of a disc, "-o" that never
// loses what the run did not create, and standard output, --quiet and --name=value. CD writer:
// drive 0 (writer 1); DVD writer: drive 1 (writer 2).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/DemoInstallation.h"
#include "tests/support/TextChecks.h"

using riz_test::contains;
using riz_test::DemoInstallation;
using riz_test::ProgramResult;
using riz_test::slurp;

class ClientJourney : public DemoInstallation {
protected:
    // The demo keeps an existing configuration's other settings: this one logs every command,
    // uploads included.
    void SetUp() override {
        std::string config = harness.root + "/demo/config";
        ASSERT_EQ(harness.runProgram("/bin/mkdir", {"-p", config}).exitStatus, 0);
        harness.writeFile("demo/config/config", "logLevel 4\n");
        DemoInstallation::SetUp();
    }

    std::string demoLog() { return slurp(harness.root + "/demo.out"); }

    // The write runs of a drive (the ones with a speed), each ended by "\n".
    std::string writeRuns(const std::string& drive) {
        return riz_test::writeRunsOf(ctlOut({"runs", drive}));
    }

    // tukp() gives standard output followed by standard error; this is the first part only.
    static std::string standardOutput(const ProgramResult& run) {
        return run.out.substr(0, run.out.size() - run.err.size());
    }

    // Waits until the status of the drive is the one given; the last status seen.
    std::string waitForStatus(const std::string& drive, const std::string& wanted) {
        std::string status;
        for (int i = 0; i < 600 && (status = show(drive, "status")) != wanted; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return status;
    }
};

// Ctrl-C while files go up stops the upload at once, even when the server reads nothing more:
// the run ends with 130, nothing is burned, and the anonymous session is gone.
TEST_F(ClientJourney, CtrlCDuringAnUploadStopsItAndNothingIsWritten) {
    std::string tree = makeTree("big", {{"a.txt", "first\n"}, {"b.bin", ""}});
    // As much as the demo takes in one session (800 MB): it cannot arrive before the server stops.
    ASSERT_EQ(::truncate((tree + "/b.bin").c_str(), 780LL << 20), 0);
    std::string out;
    pid_t client = startTukp({"burn", tree, "--writer", "1"}, &out);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitForText(harness.root + "/demo.out", "putFile b.bin")) << demoLog();
    pid_t server = std::stoi(slurp(demo + "/RIZedezuv.pid"));
    ASSERT_GT(server, 0);
    ::kill(server, SIGSTOP);
    ::kill(client, SIGINT);
    int status = waitTukp(client, 30000);
    ::kill(server, SIGCONT);
    EXPECT_EQ(status, 130) << slurp(out);
    EXPECT_TRUE(contains(slurp(out), "tukp: the upload was interrupted: nothing is written"))
        << slurp(out);
    // The server drops the session once it sees the connection end.
    ProgramResult left;
    for (int i = 0; i < 300; i++) {
        left = harness.runProgram("/usr/bin/find", {demo + "/spool", "-name", "*.bin"});
        if (left.out.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left.out, "") << demoLog();
    EXPECT_EQ(writeRuns("0"), "");
    EXPECT_EQ(show("0", "status"), "blank");
}

// Ctrl-C while the writer works says that writing goes on; a second one only disconnects, and
// the server finishes the disc. The write stalls half-way for a few seconds, so the two Ctrl-C
// surely come while it runs.
TEST_F(ClientJourney, CtrlCDuringWritingProtectsTheDisc) {
    std::string contents(3000000, '\0');
    for (size_t i = 0; i < contents.size(); i++) contents[i] = static_cast<char>(i * 7 + i / 2048);
    std::string tree = makeTree("protected", {{"more.bin", contents}});
    ASSERT_EQ(ctl({"fault", "0", "hangwrite", "4"}), 0);
    std::string out;
    pid_t client = startTukp({"burn", tree, "--writer", "1"}, &out);
    ASSERT_GT(client, 0);
    // The write has begun once the drive has its run (the stall follows the calibration).
    for (int i = 0; i < 600 && writeRuns("0").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(writeRuns("0"), "") << slurp(out);
    ::kill(client, SIGINT);
    ASSERT_TRUE(waitForText(out, "it goes on, or the disc would be spoiled")) << slurp(out);
    ::kill(client, SIGINT);
    EXPECT_EQ(waitTukp(client, 30000), 130) << slurp(out);
    EXPECT_TRUE(contains(slurp(out), "tukp: disconnected: the server finishes the disc"))
        << slurp(out);
    EXPECT_EQ(waitForStatus("0", "complete"), "complete") << demoLog();
    EXPECT_EQ(isoFile(disc("0"), "/more.bin"), contents);
}

// The labels "tukp writers" shows end in no blank; --writer takes the number or such a label
// in any case, and the status page names the writers with the same text.
TEST_F(ClientJourney, AWriterIsChosenByItsNumberOrItsLabelAsShown) {
    ProgramResult writers = tukp({"writers"});
    ASSERT_EQ(writers.exitStatus, 0) << writers.out;
    for (const std::string& line : riz_test::splitLines(writers.out))
        EXPECT_FALSE(line.empty() || line.back() == ' ') << "<" << line << ">";
    ASSERT_TRUE(contains(writers.out, "\n2 SIMDRIVE DVD+-RW SD-1620\n")) << writers.out;

    std::string numbered = makeTree("numbered", {{"number.txt", "by number\n"}});
    ProgramResult byNumber = tukp({"burn", numbered, "--writer", "2", "--medium", "DVD+R"});
    ASSERT_EQ(byNumber.exitStatus, 0) << byNumber.out;
    EXPECT_EQ(isoFile(disc("1"), "/number.txt"), "by number\n");
    std::string labelled = makeTree("labelled", {{"label.txt", "by label\n"}});
    ProgramResult byLabel =
        tukp({"burn", labelled, "--writer", "2 simdrive dvd+-rw sd-1620", "--medium", "DVD+R"});
    ASSERT_EQ(byLabel.exitStatus, 0) << byLabel.out;
    EXPECT_EQ(isoFile(disc("1"), "/label.txt"), "by label\n");
    EXPECT_EQ(writeRuns("0"), "");

    riz_test::Client web(harness.port);
    ASSERT_TRUE(web.sendRaw("GET /status.html HTTP/1.0\r\n\r\n"));
    std::vector<std::string> page;
    web.waitForClose(riz_test::Client::defaultTimeoutMs, &page);
    std::string html = riz_test::joinLines(page);
    // The page shows the label as the client does (blanks before a tag are not shown).
    for (const std::string label : {"1 SIMDRIVE CD-RW SC-5224 1.", "2 SIMDRIVE DVD+-RW SD-1620"}) {
        size_t at = html.find(">" + label);
        ASSERT_NE(at, std::string::npos) << label << "\n" << html;
        size_t end = html.find_first_not_of(' ', at + 1 + label.size());
        EXPECT_EQ(html.compare(end, 1, "<"), 0) << label << "\n" << html.substr(at, 80);
    }
}

// A wrong option is reported with the valid choices before a single file is uploaded; medium
// names are taken in any case, and --key K lets a later --key K add a session to the disc.
TEST_F(ClientJourney, OptionsAreJudgedBeforeTheUpload) {
    std::string tree = makeTree("options", {{"first.txt", "first session\n"}});
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    std::vector<Case> cases = {
        {{"--medium", "DVD"}, "unknown medium DVD (media: CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, "},
        {{"--medium", "BD-R"}, "DVD+RW, DVD+R DL)"},
        {{"--copies", "0"}, "--copies needs a number of 1 or more"},
        {{"--writer", "7"},
         "no writer \"7\" on this server (writers: \"1 SIMDRIVE CD-RW SC-5224 1.\", \"2 SIMDRIVE "
         "DVD+-RW SD-1620\"; give the number or the label)"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> arguments = {"burn", tree};
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        ProgramResult refused = tukp(arguments);
        EXPECT_EQ(refused.exitStatus, 2) << test.error << "\n" << refused.out;
        EXPECT_TRUE(contains(refused.err, test.error)) << test.error << "\n" << refused.out;
    }
    EXPECT_FALSE(contains(demoLog(), "putFile")) << demoLog();

    // The operator puts the written disc back: the second burn must find it open and its key.
    ASSERT_EQ(ctl({"operator", "1", "keep"}), 0);
    ProgramResult first = tukp({"burn", tree, "--medium", "dvd+r", "--key", "k1", "--multi"});
    ASSERT_EQ(first.exitStatus, 0) << first.out;
    EXPECT_EQ(isoFile(disc("1"), "/first.txt"), "first session\n");
    std::string later = makeTree("later", {{"second.txt", "second session\n"}});
    ProgramResult second = tukp({"burn", later, "--medium", "DVD+R", "--key", "k1", "--multi"});
    ASSERT_EQ(second.exitStatus, 0) << second.out;
    EXPECT_FALSE(contains(second.out, "905")) << second.out;
    long start = std::stol(show("1", "last-session-start"));
    EXPECT_GT(start, 0);
    EXPECT_EQ(isoFile(disc("1"), "/second.txt", start), "second session\n");
    EXPECT_EQ(isoFile(disc("1"), "/first.txt", start), "first session\n") << "imported session";
}

// When the image job fails, "-o" leaves an existing file as it was and a FIFO in its place, and
// no file of its own behind.
TEST_F(ClientJourney, TheImageOutputNeverLosesWhatTheRunDidNotCreate) {
    // From here the installation's image builder fails (its version check still answers).
    std::string failing = harness.addTool(
        "mkisofs-failing", "#!/bin/sh\n[ \"$1\" = -version ] && exec " + bin +
                               "/mkisofs-dummy \"$@\"\necho 'mkisofs: broken' >&2\nexit 1\n");
    ASSERT_EQ(::chmod(failing.c_str(), 0755), 0);
    ASSERT_EQ(::unlink((demo + "/tools/mkisofs").c_str()), 0);
    ASSERT_EQ(::symlink(failing.c_str(), (demo + "/tools/mkisofs").c_str()), 0);

    std::string tree = makeTree("image", {{"image.txt", "never an image\n"}});
    std::string old = makeTree("out", {{"old.iso", "precious"}}) + "/old.iso";
    std::string fresh = harness.root + "/out/new.iso";
    std::string pipe = harness.root + "/out/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    if (geteuid() == 0) harness.runProgram("/bin/chmod", {"-R", "a+rwX", harness.root + "/out"});
    std::thread reader([&] { slurp(pipe); });
    for (const std::string& target : {pipe, old, fresh}) {
        ProgramResult failed = tukp({"image", tree, "-o", target});
        EXPECT_EQ(failed.exitStatus, 1) << target << "\n" << failed.out;
    }
    // A reader still waiting for a writer is let go.
    int release = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) ::close(release);
    reader.join();
    struct stat info;
    EXPECT_TRUE(::lstat(pipe.c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    EXPECT_EQ(slurp(old), "precious");
    EXPECT_NE(::lstat(fresh.c_str(), &info), 0) << fresh;
    ProgramResult listed = harness.runProgram("/bin/ls", {"-A", harness.root + "/out"});
    EXPECT_EQ(listed.out, "old.iso\npipe\n");
}

// The command line as a user's scripts use it: "-o -" for standard output, --quiet and
// --name=value. (Refused words, --version and "--" are checked against a plain server in
// ClientTest.)
TEST_F(ClientJourney, TheCommandLineIsConventional) {
    std::string tree = makeTree("line", {{"line.txt", "conventional\n"}});
    // "-o -": the image on standard output, the status on standard error.
    ProgramResult streamed = tukp({"image", tree, "-o", "-"});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.err;
    std::string iso = harness.root + "/streamed.iso";
    std::ofstream(iso, std::ios::binary) << standardOutput(streamed);
    EXPECT_EQ(isoFile(iso, "/line.txt"), "conventional\n");
    EXPECT_TRUE(contains(streamed.err, "uploaded ")) << streamed.err;

    ProgramResult quiet = tukp({"-q", "burn", tree, "--writer=1", "--volume-id=EQUALS"});
    EXPECT_EQ(quiet.exitStatus, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "");
    ProgramResult described = harness.runProgram("/usr/bin/isoinfo", {"-i", disc("0"), "-d"});
    EXPECT_TRUE(contains(described.out, "Volume id: EQUALS")) << described.out;
    EXPECT_EQ(isoFile(disc("0"), "/line.txt"), "conventional\n");
}
