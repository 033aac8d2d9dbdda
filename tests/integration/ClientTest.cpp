// End to end: the command-line client tukp against the real daemon with simulated writers. A
// directory tree burned by tukp is read back with isoinfo; an image saved with "tukp image" is
// compared with what the image builder makes of the same session; a wait for a medium is
// cancelled with Ctrl-C; a failing write and a refused login end tukp with status 1 and the
// server's text; a DVD of the wrong type is accepted on request; an ISO image and audio files
// are burned as an image track and audio tracks; a multi-session disc is blanked; TLS with a
// checked certificate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/StandInTools.h"
#include "tests/support/TextChecks.h"

using riz_test::contains;
using riz_test::DaemonTest;
using riz_test::pattern;
using riz_test::ProgramResult;

namespace {

const char* cdWriter = "1 SIMDRIVE CD-RW SC-5224 1.";

// The directory "Müller" as a listing shows it: in UTF-8 when the image builder takes UTF-8
// names, else in Latin-1 (the server then decodes "%FC" to that byte).
std::string umlautDirectory(const std::string& listing) {
    return contains(listing, "M\xC3\xBCller") ? "M\xC3\xBCller" : "M\xFCller";
}

// tukp started in the background with its output on a pipe, so a test can watch it and
// interrupt it.
class RunningClient {
public:
    explicit RunningClient(const std::vector<std::string>& arguments) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> argv;
            std::string path = riz_test::Harness::binDir() + "/tukp";
            argv.push_back(const_cast<char*>(path.c_str()));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
    }
    ~RunningClient() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }
    // Reads output until it holds text; false at its end or after timeoutMs.
    bool waitFor(const std::string& text, int timeoutMs = 60000) {
        while (!contains(seen, text)) {
            pollfd wait = {output, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs) <= 0) return false;
            char chunk[4096];
            ssize_t n = ::read(output, chunk, sizeof chunk);
            if (n <= 0) return false;
            seen.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    // Reads the rest of the output and returns the exit status (-1 when it did not exit).
    int finish() {
        while (waitFor("\x01never\x01")) {
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void interrupt() { ::kill(pid, SIGINT); }
    const std::string& text() const { return seen; }

private:
    pid_t pid = -1;
    int output = -1;
    std::string seen;
};

}  // namespace

class ClientTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.setEnv("SIMDRIVE_RATE", "0");
        ASSERT_EQ(ctl({"init"}), 0);
        harness.writeAccount("anna", "secret");
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments)
            .exitStatus;
    }
    std::string ctlOut(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments).out;
    }
    std::string disc(const std::string& drive) {
        std::string path = ctlOut({"disc", drive});
        return path.substr(0, path.find('\n'));
    }
    std::string isoinfo(const std::string& image, const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {"-i", image};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return harness.runProgram("/usr/bin/isoinfo", arguments).out;
    }

    // The write runs of a drive (the ones with a speed), each ended by "\n".
    std::string writeRuns(const std::string& drive) {
        return riz_test::writeRunsOf(ctlOut({"runs", drive}));
    }

    // The connection and login arguments of every run.
    std::vector<std::string> base(bool login = true) {
        std::vector<std::string> arguments = {"-h", "127.0.0.1", "-p",
                                              std::to_string(harness.port)};
        if (login) arguments.insert(arguments.end(), {"--user", "anna", "--password", "secret"});
        return arguments;
    }
    ProgramResult tukp(std::vector<std::string> arguments, bool login = true) {
        std::vector<std::string> all = base(login);
        all.insert(all.end(), arguments.begin(), arguments.end());
        return harness.runProgram(riz_test::Harness::binDir() + "/tukp", all, "", "", 180000);
    }

    // A local tree with names the server must get exactly: blanks, a percent sign, UTF-8.
    std::string makeTree() {
        std::string top = harness.root + "/src";
        harness.writeFile("src/Read Me.txt", "hello disc\n");
        harness.writeFile("src/100% sure.txt", "percent\n");
        harness.writeFile("src/M\xC3\xBCller/data.bin", pattern(300000, 1));
        harness.writeFile("src/deep/er/est/tool.sh", "#!/bin/sh\n", 0755);
        struct utimbuf times = {1200000000, 1200000000};
        ::utime((top + "/Read Me.txt").c_str(), &times);
        return top;
    }

    // The arguments the daemon gave its last image builder, from the log.
    std::vector<std::string> loggedMkisofsArguments() {
        std::vector<std::string> arguments;
        bool inList = false;
        for (const std::string& line : harness.logLines()) {
            size_t quote = line.find('"');
            if (contains(line, "Process: \"")) {
                inList = contains(line, "mkisofs");
                if (inList) arguments.clear();
                continue;
            }
            if (!inList || quote == std::string::npos) continue;
            if (!contains(line, ": \"")) {
                inList = false;
                continue;
            }
            arguments.push_back(line.substr(quote + 1, line.rfind('"') - quote - 1));
        }
        return arguments;
    }
};

TEST_F(ClientTest, BurnedDirectoryReadsBackWithNamesContentsModesAndOptions) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    ProgramResult burned = tukp({"burn", tree, "--writer", cdWriter, "--volume-id", "MY DISC",
                                 "--key", "k1", "--speed", "4"});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out << burned.err << harness.readLog();
    // Plain progress lines, since the output is no terminal.
    for (const char* line : {"uploaded ", "writer reserved", "making image", "cdrecord started",
                             "100%", "cdrecord success"}) {
        EXPECT_TRUE(contains(burned.out, line)) << line << "\n" << burned.out;
    }
    std::string image = disc("0");
    std::string listing = isoinfo(image, {"-R", "-l"});
    std::string umlaut = umlautDirectory(listing);
    for (const std::string& name :
         std::vector<std::string>{"Read Me.txt", "100% sure.txt", umlaut, "data.bin", "tool.sh"}) {
        EXPECT_TRUE(contains(listing, name)) << name << "\n" << listing;
    }
    EXPECT_TRUE(contains(isoinfo(image, {"-J", "-l"}), "Read Me.txt"));
    EXPECT_EQ(isoinfo(image, {"-R", "-x", "/Read Me.txt"}), "hello disc\n");
    EXPECT_EQ(isoinfo(image, {"-R", "-x", "/100% sure.txt"}), "percent\n");
    EXPECT_TRUE(isoinfo(image, {"-R", "-x", std::string("/") + umlaut + "/data.bin"}) ==
                pattern(300000, 1));
    // Modes and times came along: the executable bit survives the image builder's rational
    // Rock Ridge modes, the time is the file's own.
    EXPECT_TRUE(contains(listing, "-r-xr-xr-x")) << listing;
    EXPECT_TRUE(contains(listing, "2008")) << listing;
    std::string header = isoinfo(image, {"-d"});
    EXPECT_TRUE(contains(header, "Volume id: MY DISC")) << header;
    EXPECT_TRUE(contains(header, "Data preparer id: Key: k1, ")) << header;
    EXPECT_TRUE(contains(header, ", User: anna, ")) << header;
    // Without --multi the disc is closed; the speed was passed on.
    std::string runs = ctlOut({"runs", "0"});
    EXPECT_TRUE(contains(runs, "speed=4")) << runs;
    EXPECT_TRUE(contains(ctlOut({"show", "0"}), "complete")) << ctlOut({"show", "0"});
}

TEST_F(ClientTest, WritersAndSessionsAreListed) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ProgramResult writers = tukp({"writers"}, false);
    ASSERT_EQ(writers.exitStatus, 0) << writers.err;
    EXPECT_TRUE(contains(writers.out, std::string(cdWriter) + "\n")) << writers.out;
    EXPECT_TRUE(contains(writers.out, "2 SIMDRIVE DVD+-RW")) << writers.out;
    // A named session of a logged-in user stays on the server and is listed.
    ProgramResult image =
        tukp({"image", makeTree(), "-o", harness.root + "/x.iso", "--session", "kept"});
    ASSERT_EQ(image.exitStatus, 0) << image.out << image.err;
    ProgramResult sessions = tukp({"sessions"});
    ASSERT_EQ(sessions.exitStatus, 0) << sessions.err;
    EXPECT_TRUE(contains(sessions.out, "kept")) << sessions.out;
}

TEST_F(ClientTest, SavedImageEqualsTheImageBuilderOutput) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string out = harness.root + "/out.iso";
    // Without Rock Ridge: its access times would differ between the two builds.
    ProgramResult made = tukp({"image", makeTree(), "-o", out, "--session", "img",
                               "--no-rock-ridge", "--volume-id", "IMAGE"});
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err << harness.readLog();
    std::string received = riz_test::slurp(out);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(contains(made.out, std::to_string(received.size()) + " bytes")) << made.out;

    std::vector<std::string> arguments = loggedMkisofsArguments();
    ASSERT_FALSE(arguments.empty()) << harness.readLog();
    std::string reference = harness.root + "/reference.iso";
    arguments.insert(arguments.begin(), {"-o", reference});
    std::string script =
        "cd '" + harness.spoolDir + "/anna-img/track001' && exec /usr/bin/genisoimage \"$@\"";
    std::vector<std::string> shell = {"-c", script, "sh"};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    ProgramResult built = harness.runProgram("/bin/sh", shell);
    ASSERT_EQ(built.exitStatus, 0) << built.err;
    std::string expected = riz_test::slurp(reference);
    ASSERT_EQ(received.size(), expected.size());
    size_t sectors = expected.size() / 2048;
    int differing = 0;
    for (size_t n = 0; n < sectors; n++) {
        // The volume descriptors carry the time the image was made.
        if (n >= 16 && n <= 19) continue;
        if (received.compare(n * 2048, 2048, expected, n * 2048, 2048) != 0) differing++;
    }
    EXPECT_EQ(differing, 0);
    std::string umlaut = umlautDirectory(isoinfo(out, {"-J", "-l"}));
    EXPECT_TRUE(isoinfo(out, {"-J", "-x", std::string("/") + umlaut + "/data.bin"}) ==
                pattern(300000, 1));
    EXPECT_TRUE(contains(isoinfo(out, {"-d"}), "Volume id: IMAGE"));
}

TEST_F(ClientTest, CtrlCCancelsTheWaitForAMedium) {
    ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
    ASSERT_EQ(ctl({"remove", "0"}), 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> arguments = base();
    arguments.insert(arguments.end(), {"burn", makeTree(), "--writer", cdWriter});
    RunningClient client(arguments);
    ASSERT_TRUE(client.waitFor("writer reserved")) << client.text() << harness.readLog();
    client.interrupt();
    EXPECT_EQ(client.finish(), 130) << client.text();
    EXPECT_TRUE(contains(client.text(), "cancelling")) << client.text();
    EXPECT_TRUE(contains(client.text(), "300 cancelled")) << client.text();
    EXPECT_TRUE(contains(client.text(), "tukp: reservation cancelled")) << client.text();
    // The writer is free for the next job.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ProgramResult next = tukp({"burn", harness.root + "/src", "--writer", cdWriter});
    EXPECT_EQ(next.exitStatus, 0) << next.out << next.err;
}

TEST_F(ClientTest, FailuresEndWithStatusOneAndTheServerText) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    ASSERT_EQ(ctl({"fault", "0", "writeerror"}), 0);
    ProgramResult failed = tukp({"burn", tree, "--writer", cdWriter});
    EXPECT_EQ(failed.exitStatus, 1) << failed.out << failed.err;
    EXPECT_TRUE(contains(failed.err, "tukp: write error")) << failed.err;
    EXPECT_TRUE(contains(failed.out, "401 write error")) << failed.out;

    struct Case {
        std::vector<std::string> arguments;
        bool login;
        int status;
        std::string error;
    };
    std::vector<Case> cases = {
        {{"--user", "anna", "--password", "wrong", "writers"}, false, 1, "Invalid password."},
        {{"burn", tree, "--writer", "9 NO SUCH WRITER"}, true, 2, "no writer \"9 NO SUCH WRITER\""},
        {{"burn", tree, "--copies", "0"}, true, 2, "--copies needs a number of 1 or more"},
        {{"burn", harness.root + "/missing"}, true, 3, "cannot read "},
        {{"image", tree}, true, 2, "image needs -o FILE"},
        {{"frobnicate"}, true, 2, "unknown command frobnicate"},
    };
    for (const Case& test : cases) {
        ProgramResult result = tukp(test.arguments, test.login);
        EXPECT_EQ(result.exitStatus, test.status) << test.error << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, test.error)) << test.error << "\n" << result.err;
    }
    ProgramResult refused = tukp({"-p", std::to_string(riz_test::Harness::freePort()), "writers"});
    EXPECT_EQ(refused.exitStatus, 3) << refused.err;
    EXPECT_TRUE(contains(refused.err, "cannot connect")) << refused.err;
}

TEST_F(ClientTest, TlsChecksTheServerCertificate) {
    std::string pem = harness.configDir + "/ssl.pem";
    ProgramResult made = harness.runProgram(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                             pem, "-out", harness.root + "/cert.pem"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    harness.writeFile("etc/ssl.pem",
                      riz_test::slurp(pem) + riz_test::slurp(harness.root + "/cert.pem"), 0600);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> tls = {"-h", "localhost", "--tls", "writers"};
    ProgramResult trusted =
        tukp({"--ca", harness.root + "/cert.pem", "-h", "localhost", "--tls", "writers"});
    EXPECT_EQ(trusted.exitStatus, 0) << trusted.err;
    EXPECT_TRUE(contains(trusted.out, cdWriter)) << trusted.out;
    EXPECT_TRUE(harness.waitForLog("JRE SSL_accept OK"));
    // An unknown certificate, and a trusted one that names another host, are refused before
    // anything is sent.
    ProgramResult unknown = tukp(tls);
    EXPECT_EQ(unknown.exitStatus, 3) << unknown.out;
    EXPECT_TRUE(contains(unknown.err, "certificate")) << unknown.err;
    ProgramResult otherHost =
        tukp({"--ca", harness.root + "/cert.pem", "-h", "127.0.0.1", "--tls", "writers"});
    EXPECT_EQ(otherHost.exitStatus, 3) << otherHost.out;
    EXPECT_TRUE(contains(otherHost.err, "certificate")) << otherHost.err;
    EXPECT_EQ(tukp({"--insecure", "-h", "127.0.0.1", "--tls", "writers"}).exitStatus, 0);
}

TEST_F(ClientTest, TlsIsNotGivenUpForTheClear) {
    harness.addConfigLine("SSL = off");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // The server would go on in the clear; the client must not send the password then.
    ProgramResult refused = tukp({"--insecure", "--tls", "writers"});
    EXPECT_EQ(refused.exitStatus, 3) << refused.out;
    EXPECT_TRUE(contains(refused.err, "the server does not offer TLS")) << refused.err;
    EXPECT_FALSE(harness.waitForLog("login anna", 500)) << harness.readLog();
}

// The DVD writer with the tools at their ordinary paths (the simulated ones behind them), so the
// server reads the medium type from dvd+rw-mediainfo and judges it.
TEST_F(ClientTest, AWrongMediumIsAcceptedOnRequest) {
    std::string bin = riz_test::Harness::binDir();
    harness.addConfigLine("simulation = off");
    harness.addConfigLine("DVDSupport = on");
    for (const char* tool : {"cdrecord", "cdrdao"}) {
        ::unlink((harness.toolDir + "/" + tool).c_str());
        ASSERT_EQ(::symlink((bin + "/" + tool + "-dummy").c_str(),
                            (harness.toolDir + "/" + tool).c_str()),
                  0);
    }
    for (const char* tool : {"growisofs", "dvd+rw-format", "dvd+rw-mediainfo"}) {
        harness.addConfigLine(std::string(tool) + "Path = " + bin + "/" + tool + "-dummy");
    }
    ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
    ASSERT_EQ(ctl({"insert", "1", "DVD-R"}), 0);
    harness.addConfigLine("devices = 0,0,0 " + disc("0") + "; 0,1,0 " + disc("1"));
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ProgramResult writers = tukp({"writers"});
    size_t at = writers.out.find("\n2 ");
    ASSERT_NE(at, std::string::npos) << writers.out;
    std::string label = writers.out.substr(at + 1, writers.out.find('\n', at + 1) - at - 1);

    ProgramResult burned =
        tukp({"burn", makeTree(), "--writer", label, "--medium", "DVD+R", "--accept-medium"});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out << burned.err << harness.readLog();
    EXPECT_TRUE(contains(burned.out, "901 DVD+R expected, DVD-R found -> eject")) << burned.out;
    EXPECT_TRUE(contains(burned.out, "accepting the medium (setAcceptMedium)")) << burned.out;
    EXPECT_EQ(isoinfo(disc("1"), {"-R", "-x", "/Read Me.txt"}), "hello disc\n");
}

TEST_F(ClientTest, AnImageIsWrittenAsItIsAndAudioFilesBecomeTracks) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    std::string iso = harness.root + "/master.iso";
    ProgramResult made = harness.runProgram("/usr/bin/genisoimage",
                                            {"-quiet", "-R", "-V", "MASTER", "-o", iso, tree});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    ProgramResult burned = tukp({"burn", iso, "--writer", cdWriter});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out << burned.err << harness.readLog();
    EXPECT_FALSE(contains(burned.out, "making image")) << burned.out;
    std::string image = riz_test::slurp(iso);
    EXPECT_TRUE(riz_test::slurp(disc("0")).compare(0, image.size(), image) == 0);

    // One second of CD audio as a WAV file.
    std::string samples = pattern(176400, 9);
    std::string wav = "RIFF";
    auto le = [&wav](unsigned value, int bytes) {
        for (int i = 0; i < bytes; i++) wav += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    le(36 + samples.size(), 4);
    wav += "WAVEfmt ";
    for (unsigned value : {16u, 1u | (2u << 16), 44100u, 176400u, 4u | (16u << 16)}) le(value, 4);
    wav += "data";
    le(samples.size(), 4);
    harness.writeFile("song one.wav", wav + samples);
    harness.writeFile("song two.WAV", wav + samples);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    burned = tukp({"burn", harness.root + "/song one.wav", harness.root + "/song two.WAV",
                   "--writer", cdWriter, "--dao"});
    ASSERT_EQ(burned.exitStatus, 0) << burned.out << burned.err << harness.readLog();
    std::string show = ctlOut({"show", "0"});
    size_t audioTracks = 0;
    for (const std::string& line : riz_test::splitLines(show)) {
        if (line.rfind("track ", 0) == 0 && contains(line, " audio ")) audioTracks++;
    }
    EXPECT_EQ(audioTracks, 2u) << show;
    EXPECT_TRUE(contains(ctlOut({"runs", "0"}), "-dao")) << ctlOut({"runs", "0"});
}

TEST_F(ClientTest, ARewritableDiscIsBlanked) {
    ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
    ASSERT_EQ(ctl({"insert", "0", "CD-RW"}), 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ASSERT_EQ(tukp({"burn", makeTree(), "--writer", cdWriter, "--multi"}).exitStatus, 0);
    ASSERT_TRUE(contains(ctlOut({"show", "0"}), "appendable")) << ctlOut({"show", "0"});
    ProgramResult blanked = tukp({"blank", "--fast", "--writer", cdWriter});
    ASSERT_EQ(blanked.exitStatus, 0) << blanked.out << blanked.err << harness.readLog();
    EXPECT_TRUE(contains(ctlOut({"runs", "0"}), "blank=fast")) << ctlOut({"runs", "0"});
    EXPECT_TRUE(contains(ctlOut({"show", "0"}), "status blank")) << ctlOut({"show", "0"});
}

// The labels "tukp writers" shows end in no blank, and --writer takes the number or such a
// label in any case; the status page names the writers with the same text.
TEST_F(ClientTest, AWriterIsChosenByItsNumberOrItsLabelAsShown) {
    harness.writeFile("http/status.html", "<html><body><!-- writers --></body></html>\n");
    ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ProgramResult writers = tukp({"writers"}, false);
    ASSERT_EQ(writers.exitStatus, 0) << writers.err;
    for (const std::string& line : riz_test::splitLines(writers.out)) {
        EXPECT_FALSE(line.empty() || line.back() == ' ') << "<" << line << ">";
    }
    ASSERT_TRUE(contains(writers.out, "\n2 SIMDRIVE DVD+-RW SD-1620\n")) << writers.out;
    std::string tree = makeTree();
    ProgramResult byNumber = tukp({"burn", tree, "--writer", "2"});
    ASSERT_EQ(byNumber.exitStatus, 0) << byNumber.out << byNumber.err << harness.readLog();
    EXPECT_EQ(riz_test::splitLines(writeRuns("1")).size(), 1u) << ctlOut({"runs", "1"});
    EXPECT_EQ(writeRuns("0"), "");
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ProgramResult byLabel = tukp({"burn", tree, "--writer", "2 simdrive dvd+-rw sd-1620"});
    EXPECT_EQ(byLabel.exitStatus, 0) << byLabel.out << byLabel.err;
    EXPECT_EQ(riz_test::splitLines(writeRuns("1")).size(), 2u) << ctlOut({"runs", "1"});
    // The drive's whole name, which the label cuts short, names it as well.
    ASSERT_EQ(ctl({"insert", "1", "CD-R"}), 0);
    ProgramResult byName = tukp({"burn", tree, "--writer", "2 SIMDRIVE DVD+-RW SD-1620 2.10"});
    EXPECT_EQ(byName.exitStatus, 0) << byName.out << byName.err;
    EXPECT_EQ(riz_test::splitLines(writeRuns("1")).size(), 3u) << ctlOut({"runs", "1"});
    EXPECT_EQ(writeRuns("0"), "");

    riz_test::Client web(harness.port);
    ASSERT_TRUE(web.sendRaw("GET /status.html HTTP/1.0\r\n\r\n"));
    std::vector<std::string> page;
    web.waitForClose(riz_test::Client::defaultTimeoutMs, &page);
    std::string html = riz_test::joinLines(page);
    EXPECT_TRUE(contains(html, ">SIMDRIVE DVD+-RW SD-1620<")) << html;
    EXPECT_TRUE(contains(html, ">SIMDRIVE CD-RW SC-5224 1.<")) << html;
}

// A wrong option is reported with the valid choices before a single file is uploaded, whether
// the client or the server finds it.
TEST_F(ClientTest, OptionsAreJudgedBeforeTheUpload) {
    harness.addConfigLine("verify = 0");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string error;
    };
    std::vector<Case> cases = {
        {{"--medium", "DVD"}, 2, "unknown medium DVD (media: CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, "},
        {{"--medium", "BD-R"}, 2, "DVD+RW, DVD+R DL)"},
        {{"--copies", "0"}, 2, "--copies needs a number of 1 or more"},
        {{"--copies", "11"}, 2, "--copies 11: this server makes at most 10 copies"},
        {{"--writer", "7"},
         2,
         "no writer \"7\" on this server (writers: \"1 SIMDRIVE CD-RW SC-5224 1.\", \"2 SIMDRIVE "
         "DVD+-RW SD-1620\"; give the number or the label)"},
        {{"--verify"}, 1, "tukp: not supported"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> arguments = {"burn", tree};
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        ProgramResult result = tukp(arguments);
        EXPECT_EQ(result.exitStatus, test.status) << test.error << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, test.error)) << test.error << "\n" << result.err;
    }
    EXPECT_FALSE(contains(harness.readLog(), "putFile")) << harness.readLog();
    // Medium names in any case.
    ProgramResult lower = tukp({"burn", tree, "--writer", "1", "--medium", "cd-r"});
    EXPECT_EQ(lower.exitStatus, 0) << lower.out << lower.err;
    EXPECT_TRUE(contains(harness.readLog(), "command: <setMedium CD-R>")) << harness.readLog();
}

// --key K writes K onto the disc, and a later --key K adds a session to that disc.
TEST_F(ClientTest, TheKeyOfADiscLetsTheNextSessionOn) {
    harness.addConfigLine("waitForCD = 1");
    ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    ProgramResult first = tukp({"burn", tree, "--writer", "1", "--key", "k1", "--multi"});
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    ProgramResult second = tukp({"burn", tree, "--writer", "1", "--key", "k1", "--multi"});
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err << harness.readLog();
    EXPECT_FALSE(contains(second.out, "905")) << second.out;
    EXPECT_EQ(riz_test::splitLines(writeRuns("0")).size(), 2u) << ctlOut({"runs", "0"});
}

// "-o" writes a new file, replaces an existing one only with a whole image, writes through a
// pipe or device, and "-o -" is standard output; a failed job removes only a file it made.
TEST_F(ClientTest, TheImageOutputNeverLosesWhatTheRunDidNotCreate) {
    // The image builder fails while the file "mkisofs-fails" exists.
    std::string flaky = harness.addTool(
        "mkisofs-flaky", "#!/bin/sh\nif [ -e " + harness.root +
                             "/mkisofs-fails ] && [ \"$1\" != -version ]; then exit 1; fi\nexec " +
                             riz_test::Harness::binDir() + "/mkisofs-dummy \"$@\"\n");
    harness.addConfigLine("mkisofsSimulationPath = " + flaky);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    ProgramResult streamed = tukp({"image", tree, "-o", "-", "--no-rock-ridge"});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.err;
    ASSERT_GT(streamed.out.size(), 17u * 2048);
    EXPECT_EQ(streamed.out.substr(16 * 2048 + 1, 5), "CD001");
    EXPECT_TRUE(contains(streamed.err, "-: ")) << streamed.err;
    EXPECT_TRUE(contains(streamed.err, "uploaded ")) << streamed.err;
    std::string old = harness.writeFile("old.iso", "precious");
    ProgramResult replaced = tukp({"image", tree, "-o", old});
    ASSERT_EQ(replaced.exitStatus, 0) << replaced.err;
    EXPECT_EQ(riz_test::slurp(old).substr(16 * 2048 + 1, 5), "CD001");

    // From here the image builder fails.
    harness.writeFile("mkisofs-fails", "");
    harness.writeFile("old.iso", "precious");
    ASSERT_EQ(::symlink(old.c_str(), (harness.root + "/link.iso").c_str()), 0);
    std::string pipe = harness.root + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string drained;
    std::thread reader([&] { drained = riz_test::slurp(pipe); });
    for (const std::string& target :
         {pipe, old, harness.root + "/link.iso", harness.root + "/new.iso"}) {
        ProgramResult failed = tukp({"image", tree, "-o", target});
        EXPECT_EQ(failed.exitStatus, 1) << target << "\n" << failed.out << failed.err;
    }
    reader.join();
    struct stat info;
    EXPECT_TRUE(::lstat(pipe.c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    EXPECT_EQ(riz_test::slurp(old), "precious");
    EXPECT_TRUE(::lstat((harness.root + "/link.iso").c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    EXPECT_NE(::lstat((harness.root + "/new.iso").c_str(), &info), 0);
    for (const auto& entry : std::filesystem::directory_iterator(harness.root)) {
        EXPECT_FALSE(contains(entry.path().filename().string(), ".tukp")) << entry.path();
    }
}

// The command line behaves as in other tools: --version, --name=value, "--" before paths,
// unknown options and extra words refused, --quiet; copies on two writers show each writer
// once per line, and the waiting notice names the medium and no path of the server.
TEST_F(ClientTest, TheCommandLineIsConventional) {
    for (const char* drive : {"0", "1"}) {
        ASSERT_EQ(ctl({"operator", drive, "none"}), 0);
        ASSERT_EQ(ctl({"insert", drive, "CD-R"}), 0);
    }
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    ProgramResult version = tukp({"--version"}, false);
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("tukp ", 0), 0u) << version.out;
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    std::vector<Case> refused = {
        {{"writers", "extra"}, "writers takes no arguments (got extra)"},
        {{"burn", tree, "--frobnicate"}, "unknown option --frobnicate"},
        {{"burn", tree, "--multi=yes"}, "--multi takes no value"},
        {{"writers", "--fast"}, "--fast does not apply to writers"},
        {{"burn", tree, "-x"}, "unknown option -x"},
    };
    for (const Case& test : refused) {
        ProgramResult result = tukp(test.arguments);
        EXPECT_EQ(result.exitStatus, 2) << test.error;
        EXPECT_TRUE(contains(result.err, test.error)) << test.error << "\n" << result.err;
    }
    // After "--" every word is a path.
    ProgramResult dashed = tukp({"image", "-o", harness.root + "/x.iso", "--", "--volume-id"});
    EXPECT_EQ(dashed.exitStatus, 3) << dashed.err;
    EXPECT_TRUE(contains(dashed.err, "cannot read --volume-id")) << dashed.err;

    // Two copies: the lines of each writer carry its number once. (How the server spreads the
    // copies over the writers is its own affair; on a slow machine both may go to writer 1.)
    ProgramResult copies = tukp({"burn", tree, "--copies", "2", "--medium", "CD-R"});
    EXPECT_TRUE(contains(copies.out, "writer 1: ")) << copies.out << copies.err;
    EXPECT_FALSE(contains(copies.out, "writer 1: writer 1") ||
                 contains(copies.out, "writer 2: writer 2"))
        << copies.out;
    EXPECT_TRUE(contains(copies.out, "Please insert a CD-R and wait")) << copies.out;
    EXPECT_FALSE(contains(copies.out, harness.root)) << copies.out;
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ProgramResult quiet = tukp({"-q", "burn", tree, "--writer=1", "--volume-id=EQUALS"});
    EXPECT_EQ(quiet.exitStatus, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(contains(isoinfo(disc("0"), {"-d"}), "Volume id: EQUALS"));
}

// Ctrl-C while files go up stops the upload at once, even when the server does not read: the
// connection is given up, nothing is written, and a named session keeps the files that had
// arrived whole.
TEST_F(ClientTest, CtrlCDuringAnUploadStopsItAndNothingIsWritten) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    harness.writeFile("big/a.txt", "first\n");
    std::string large = harness.writeFile("big/b.bin", "");
    ASSERT_EQ(::truncate(large.c_str(), 1LL << 30), 0);
    std::vector<std::string> arguments = base();
    arguments.insert(arguments.end(),
                     {"burn", harness.root + "/big", "--writer", "1", "--session", "part"});
    RunningClient client(arguments);
    ASSERT_TRUE(harness.waitForLog("command: <putFile b.bin", 60000)) << harness.readLog();
    harness.signal(SIGSTOP);
    client.interrupt();
    int status = client.finish();
    harness.signal(SIGCONT);
    EXPECT_EQ(status, 130) << client.text();
    EXPECT_TRUE(contains(client.text(), "tukp: the upload was interrupted: nothing is written"))
        << client.text();
    ASSERT_TRUE(harness.waitForLog("Server::~Server terminated")) << harness.readLog();
    EXPECT_EQ(writeRuns("0"), "");
    EXPECT_EQ(harness.readFile("spool/anna-part/track001/a.txt"), "first\n");
    EXPECT_FALSE(harness.fileExists("spool/anna-part/track001/b.bin"));
    EXPECT_FALSE(harness.fileExists("spool/anna-part/.upload"));
}

// Ctrl-C while the writer works says that writing goes on; a second one only disconnects, and
// the server finishes the disc. The plain progress lines show the time left.
TEST_F(ClientTest, CtrlCDuringWritingProtectsTheDisc) {
    harness.setEnv("SIMDRIVE_RATE", "2");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string tree = makeTree();
    harness.writeFile("src/more.bin", pattern(3000000, 3));
    std::vector<std::string> arguments = base();
    arguments.insert(arguments.end(), {"burn", tree, "--writer", "1"});
    RunningClient client(arguments);
    ASSERT_TRUE(client.waitFor(" left)")) << client.text();
    client.interrupt();
    ASSERT_TRUE(client.waitFor("it goes on, or the disc would be spoiled")) << client.text();
    client.interrupt();
    EXPECT_EQ(client.finish(), 130) << client.text();
    EXPECT_TRUE(contains(client.text(), "tukp: disconnected: the server finishes the disc"))
        << client.text();
    std::string show;
    for (int i = 0; i < 600 && !contains(show, "complete"); i++) {
        ::usleep(100 * 1000);
        show = ctlOut({"show", "0"});
    }
    EXPECT_TRUE(contains(show, "complete")) << show << harness.readLog();
    EXPECT_EQ(isoinfo(disc("0"), {"-R", "-x", "/more.bin"}), pattern(3000000, 3));

    // Without the second Ctrl-C the run follows the job to its end, and still says it was
    // interrupted.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    RunningClient patient(arguments);
    ASSERT_TRUE(patient.waitFor(" left)")) << patient.text();
    patient.interrupt();
    EXPECT_EQ(patient.finish(), 130) << patient.text();
    EXPECT_TRUE(contains(patient.text(), "it goes on")) << patient.text();
    EXPECT_TRUE(contains(patient.text(), "cdrecord success")) << patient.text();
    EXPECT_TRUE(contains(patient.text(), "tukp: interrupted (Ctrl-C); the server finished the job"))
        << patient.text();
}

// Thousands of small files arrive whole; a refusal in the middle of them ends the run with the
// file and the server's reason, without waiting for the rest.
TEST_F(ClientTest, ManySmallFilesArriveWholeAndARefusalStopsTheUpload) {
    harness.addConfigLine("maxMBytesPerSession = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (int i = 0; i < 1200; i++) {
        std::string name = "many/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        harness.writeFile(name, std::string(300 + i % 300, static_cast<char>('a' + i % 26)));
    }
    ProgramResult fits =
        tukp({"upload", harness.root + "/many/d3", harness.root + "/many/d4", "--session", "fits"});
    ASSERT_EQ(fits.exitStatus, 0) << fits.out << fits.err;
    int found = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(harness.spoolDir + "/anna-fits/track001")) {
        std::string name = entry.path().filename().string();
        int i = std::atoi(name.c_str() + 1);
        EXPECT_EQ(riz_test::slurp(entry.path().string()),
                  std::string(300 + i % 300, static_cast<char>('a' + i % 26)));
        found++;
    }
    EXPECT_EQ(found, 200);
    ProgramResult refused = tukp({"upload", harness.root + "/many", "--session", "full"});
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, harness.root + "/many/d")) << refused.err;
    EXPECT_TRUE(contains(refused.err, ": session too big")) << refused.err;
}
