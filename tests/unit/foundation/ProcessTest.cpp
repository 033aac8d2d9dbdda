// The process runner with small real children (/bin/sh as a test child, echo, cat, sleep):
// argument handling, results, descriptors a child may see, separate error output, working
// directory, stopping and reaping, the cancel and trace files, raw multiplexing, toolPath.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "tests/support/FileText.h"
#include "tests/support/LogDirFixture.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

namespace {

using riz_test::readFile;

namespace fs = std::filesystem;

// Starts real children through Process and compares what they print, how they end and which files
// they leave. The usual path is to build a Process (shell() does it for /bin/sh scripts), add
// arguments, call start, drain the output with linesOf or a waitIO and readOutput loop, and then
// ask getResult; execute does the running in one call. The fixture supplies the scratch directory
// dir and the settings object, whose debug and logLevel values switch the trace and copy files on.
// Exceptions arrive as pointers, so messageOf takes ownership and deletes them after copying the
// text.
std::string messageOf(Exception* e) {
    std::unique_ptr<Exception> guard(e);
    return e->getMessage();
}

class ProcessTest : public LogDirFixture {
protected:
    void SetUp() override {
        LogDirFixture::SetUp();
        // Needs the settings the base class prepares, so it comes second. An empty debug value is
        // the starting point; tests about the trace file set their own.
        settings.set("debug", "");
    }

    // All lines a started child writes.
    static std::vector<std::string> linesOf(Process& p, int timeoutSeconds = 10) {
        // Each line is copied into a std::string, so the result does not depend on what the next
        // readLine does with its pointer. A null pointer ends the loop.
        std::vector<std::string> lines;
        while (const char* line = p.readLine(timeoutSeconds)) lines.push_back(line);
        return lines;
    }
    // /bin/sh -c script, with extra words as $1...
    static std::unique_ptr<Process> shell(const char* script) {
        std::unique_ptr<Process> p(new Process("/bin/sh"));
        p->addArg("-c");
        // addArg takes a printf format. The script goes through "%s" because scripts here contain
        // percent signs of their own, such as printf '%s\n'.
        p->addArg("%s", script);
        // The word after the script becomes $0. Without it the first word a test adds would land
        // there and be missing from "$@".
        p->addArg("sh");
        return p;
    }
};

// ---- arguments ----------------------------------------------------------------------------

TEST_F(ProcessTest, AcceptsAt255EntriesAndRefusesTheNext) {
    Process p("/bin/true");
    // Entry 0 is the program, so the count starts at 1: adding a1 returns 2 and adding a254
    // returns 255, which fills the list.
    for (int i = 1; i < 255; i++) ASSERT_EQ(p.addArg("a%d", i), i + 1);
    EXPECT_EQ(p.getArgCount(), 255);
    try {
        p.addArg("one too many");
        FAIL() << "no exception";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "Process::addArg: to many args");
    }
    // addArgs runs into the same limit with the same message, and the count checked below shows
    // that neither refused call added anything.
    try {
        p.addArgs("x y");
        FAIL() << "no exception";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "Process::addArg: to many args");
    }
    EXPECT_EQ(p.getArgCount(), 255);
    // Index 255 is one past the last entry and must read as null, the end mark an argument vector
    // needs.
    EXPECT_EQ(p.getArg(255), nullptr);
    EXPECT_EQ(p.execute(), 0) << "a full list still runs";
}

TEST_F(ProcessTest, AddArgsSplitsAtBlanksAndTabsOnly) {
    Process p("/bin/true");
    p.addArgs("  -a\t -b  ");
    // A percent sign is not taken as a format, quotes do not hold words together and a variable is
    // not expanded. The quoted part therefore comes out as two words with their quotes still on.
    p.addArgs("100%d \"quoted word\" $HOME");
    std::vector<std::string> args;
    for (int i = 1; i < p.getArgCount(); i++) args.push_back(p.getArg(i));
    EXPECT_EQ(args, (std::vector<std::string>{"-a", "-b", "100%d", "\"quoted", "word\"", "$HOME"}));
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatim) {
    std::string longPath = "/" + std::string(2000, 'p');  // longer than any format buffer
    // Prints each positional parameter on a line of its own, so a word that was split, joined or
    // expanded on the way changes the list of lines.
    std::unique_ptr<Process> p = shell("for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
    p->addArg("%s", "two words");
    // A shell evaluating this text would run commands and open files. As a single parameter it has
    // to come back character for character.
    p->addArg("%s", "$(touch /tmp/should-not-exist); `id` | ; >x");
    p->addArg(temp.append("100%").append(5));  // a message chain
    String owned("owned");
    p->addArg(owned);  // somebody else's String: left alone
    p->addArg("%s", longPath.c_str());
    p->start(nullptr, false);
    std::vector<std::string> lines = linesOf(*p);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"two words", "$(touch /tmp/should-not-exist); `id` | ; >x",
                                        "100%5", "owned", longPath}));
    // Checked after the child has run, so that a Process that changed or released the caller's
    // String would show.
    EXPECT_STREQ(owned.cStr(), "owned");
    EXPECT_EQ(p->getResult(), 0);
}

// ---- results ------------------------------------------------------------------------------

TEST_F(ProcessTest, ResultMapping) {
    // Plain exit codes are passed on up to 255. Death by a signal gives 1000 plus the signal
    // number: SIGTERM is 15, so 1015, and SIGKILL is 9, so 1009. A program that cannot be executed
    // gives 128 and a working directory that cannot be entered gives 129.
    struct Case {
        const char* name;
        const char* program;
        const char* script;  // for /bin/sh -c, or null
        const char* workingDir;
        int result;
    } cases[] = {
        {"success", "/bin/sh", "exit 0", nullptr, 0},
        {"exit code", "/bin/sh", "exit 3", nullptr, 3},
        {"exit code 255", "/bin/sh", "exit 255", nullptr, 255},
        {"killed by SIGTERM", "/bin/sh", "kill -TERM $$", nullptr, 1015},
        {"killed by SIGKILL", "/bin/sh", "kill -KILL $$", nullptr, 1009},
        {"program does not exist", "/nonexistent/tool", nullptr, nullptr, 128},
        {"not found on PATH", "riz-no-such-tool", nullptr, nullptr, 128},
        {"not executable", "/etc/passwd", nullptr, nullptr, 128},
        {"working directory missing", "/bin/sh", "exit 0", "/nonexistent/dir", 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p(c.program);
        if (c.script) {
            p.addArg("-c");
            p.addArg("%s", c.script);
        }
        p.start(c.workingDir, false);
        linesOf(p);
        EXPECT_EQ(p.getResult(), c.result);
        // A child can be reaped only once, so the second call has to answer from the stored
        // result.
        EXPECT_EQ(p.getResult(), c.result) << "collected once, then kept";
    }
    // Without a start there is no child to wait for or to signal, and both calls answer -1 instead
    // of blocking.
    Process never("/bin/true");
    EXPECT_EQ(never.getResult(), -1);
    EXPECT_EQ(never.terminate(), -1);
}

TEST_F(ProcessTest, ExecuteReadsEverythingAndGivesNoInput) {
    std::unique_ptr<Process> p = shell("echo one; if read x; then echo got input; fi; exit 4");
    EXPECT_EQ(p->execute(), 4);
    Process cat("/bin/cat");  // would wait for ever on an open standard input
    EXPECT_EQ(cat.execute(), 0);
}

// ---- what the child sees ------------------------------------------------------------------

TEST_F(ProcessTest, ChildInheritsOnlyItsThreeStandardDescriptors) {
    // Descriptors opened without close-on-exec on purpose, as a careless part of the server
    // might: a socket and a file.
    int leakySocket = socket(AF_INET, SOCK_STREAM, 0);
    int leakyFile = open("/etc/passwd", O_RDONLY);
    ASSERT_GE(leakySocket, 0);
    ASSERT_GE(leakyFile, 0);
    // The run with tracing matters because the child then writes one more file, whose descriptor
    // must not be left open for the program either.
    for (bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "with trace file" : "without trace file");
        settings.set("debug", trace ? "Process::start" : "");
        // The shell's glob holds the directory open as descriptor 3 while it lists it.
        std::unique_ptr<Process> p = shell("for f in /proc/$$/fd/*; do echo ${f##*/}; done");
        p->start(nullptr, true);
        p->closeInput();
        std::string out;
        char buffer[256];
        // A positive count is data, 0 is the end of the output, and a negative count means nothing
        // was read this time, so the loop waits again.
        for (;;) {
            p->waitIO();
            int got = p->readOutput(buffer, sizeof buffer);
            if (got > 0) out.append(buffer, got);
            if (got == 0) break;
        }
        EXPECT_EQ(out, "0\n1\n2\n3\n");
        EXPECT_EQ(p->getResult(), 0);
    }
    close(leakySocket);
    close(leakyFile);
}

TEST_F(ProcessTest, SeparateErrorOutput) {
    const char* script = "echo out; echo err >&2; echo out2";
    {
        std::unique_ptr<Process> p = shell(script);
        p->start(nullptr, false);
        std::vector<std::string> lines = linesOf(*p);
        // The order of the lines is left open here, but a multiset still notices a line that is
        // lost or doubled.
        std::multiset<std::string> got(lines.begin(), lines.end());
        EXPECT_EQ(got, (std::multiset<std::string>{"out", "err", "out2"}));
        EXPECT_EQ(p->getErrorFd(), -1);
    }
    {
        std::unique_ptr<Process> p = shell(script);
        p->start(nullptr, true);
        // With separate error output readLine delivers the error stream, so only "err" appears.
        // The nine bytes of normal output wait in their pipe until the raw read below.
        EXPECT_EQ(linesOf(*p), (std::vector<std::string>{"err"}));
        std::string out;
        char buffer[64];
        int got;
        while ((got = read(p->getOutputFd(), buffer, sizeof buffer)) > 0) out.append(buffer, got);
        EXPECT_EQ(out, "out\nout2\n");
        EXPECT_EQ(p->getResult(), 0);
    }
}

TEST_F(ProcessTest, ChildRunsInTheWorkingDirectory) {
    fs::create_directory(dir + "/work dir");
    Process p("/bin/pwd");
    p.start((dir + "/work dir").c_str(), false);
    // The directory is resolved first because /bin/pwd prints the path with symbolic links
    // followed. The blank in the name shows that the path is used whole.
    EXPECT_EQ(linesOf(p), (std::vector<std::string>{fs::canonical(dir + "/work dir").string()}));
    EXPECT_EQ(p.getResult(), 0);
}

// The server keeps signals blocked in its threads; a tool must still stop on SIGTERM.
TEST_F(ProcessTest, ChildStartsWithAnEmptySignalMask) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A signal mask is inherited through fork and exec. If start left it alone, sleep would keep
    // SIGTERM pending and could not end with 1015.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    Process p("/bin/sleep");
    p.addArg("5");
    p.start(nullptr, false);
    EXPECT_EQ(p.terminate(), 1015);
    // The mask belongs to the thread running the tests, so it is put back for those that follow.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- stopping -----------------------------------------------------------------------------

bool processGone(int pid) {
    // Signal 0 only asks whether the process exists. A zombie still exists, so ESRCH proves that
    // the child was reaped as well as killed; a refusal with EPERM counts as still there.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(ProcessTest, DestructorKillsAndReapsARunningChild) {
    int pid;
    {
        Process p("/bin/sleep");
        p.addArg("1000");
        p.start(nullptr, false);
        pid = p.getPid();
        ASSERT_GT(pid, 0);
        // Makes sure the child was running to begin with, or the check after the scope would prove
        // nothing.
        ASSERT_FALSE(processGone(pid));
    }
    EXPECT_TRUE(processGone(pid)) << "still there, or left as a zombie";
}

TEST_F(ProcessTest, TerminateAndCancelStopASignallableChild) {
    Process a("/bin/sleep");
    a.addArg("1000");
    a.start(nullptr, false);
    EXPECT_EQ(a.terminate(), 1015);
    EXPECT_EQ(a.terminate(), 1015) << "nothing more to stop";

    Process b("/bin/sleep");
    b.addArg("1000");
    b.start(nullptr, false);
    // cancel reports no result itself; getResult then waits for the child and finds the signal's
    // 1015.
    b.cancel();
    EXPECT_EQ(b.getResult(), 1015);
    // The caller owns the returned String. The name is derived from the process id, which stays
    // available after the child was collected.
    std::unique_ptr<String> name(Process::cancelFileName(b.getPid()));
    EXPECT_FALSE(fs::exists(name->cStr())) << "the signal was enough";
}

// When the child cannot be signalled (it runs with other rights) cancel leaves the cancel file
// it watches for. /tmp is shared: a link or a file already at that name is not written through.
TEST_F(ProcessTest, CancelFileWhenTheSignalIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child we may not signal";
    struct Case {
        const char* name;
        const char* prepared;  // what is at the cancel file's name beforehand
    } cases[] = {{"nothing there", ""}, {"a link", "link"}, {"a file", "file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process child("/bin/sleep");  // runs as root
        child.addArg("1000");
        child.start(nullptr, false);
        std::unique_ptr<String> name(Process::cancelFileName(child.getPid()));
        std::string victim = dir + "/victim";
        // Process ids are reused, so a file left under this name by an earlier child is removed
        // first.
        unlink(name->cStr());
        if (std::string(c.prepared) == "link") {
            // The link points at a file that does not exist yet. Opening it for creation through
            // the link would make victim appear, which is what the check further down looks for.
            ASSERT_EQ(symlink(victim.c_str(), name->cStr()), 0);
        }
        if (std::string(c.prepared) == "file") std::ofstream(name->cStr()) << "keep";
        // Lets the helper create files in dir. Otherwise a followed link could fail for lack of
        // rights, and the missing victim would prove nothing.
        chmod(dir.c_str(), 0777);

        // A helper process without root rights owns no child of its own here, but it can stand
        // in for the server: it holds a copy of the Process and tries to stop the root child.
        pid_t helper = fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            // Changing the real, effective and saved ids together leaves no way back to root, so
            // the signal to the root child is refused. Exit code 2 keeps a failure here apart from
            // a cancel that ran.
            if (setresuid(65534, 65534, 65534) != 0) _exit(2);
            child.cancel();
            // _exit leaves without destructors or exit handlers, so the helper's copy of the
            // Process and of the test program is not torn down a second time.
            _exit(0);
        }
        int status;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        struct stat info;
        // lstat looks at the name itself, so a dangling link counts as present where stat would
        // fail.
        ASSERT_EQ(lstat(name->cStr(), &info), 0) << "cancel file missing";
        EXPECT_FALSE(fs::exists(victim)) << "followed the link";
        if (std::string(c.prepared) == "file") {
            EXPECT_EQ(readFile(name->cStr()), "keep");
        }
        if (std::string(c.prepared).empty()) {
            EXPECT_EQ(info.st_size, 0);
        }
        unlink(name->cStr());
        // sleep does not look at the cancel file and is still running; the parent has root rights
        // and can stop it.
        EXPECT_EQ(child.terminate(), 1015);
    }
}

// ---- files beside the pipes ---------------------------------------------------------------

TEST_F(ProcessTest, TraceFileRecordsHowFarTheChildGot) {
    // The debug value is a list of words, and the trace switch has to be found after another one.
    settings.set("debug", "threads Process::start");
    struct Case {
        const char* program;
        const char* trace;
    } cases[] = {{"/bin/true", "1\n2\n3\n4\n"}, {"/nonexistent/tool", "1\n2\n3\n4\n5\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Process p(c.program);
        p.execute();
        EXPECT_EQ(readFile(dir + "/log/childs/" + std::to_string(p.getPid())), c.trace);
    }
}

TEST_F(ProcessTest, OutputCopyFileAtHighLogLevel) {
    settings.set("logLevel", 10);
    std::string copy = dir + "/log/conn/20250101120000.001";
    std::unique_ptr<Process> p = shell("echo first; printf 'second\\r\\n'");
    p->setLogFile(copy.c_str());
    EXPECT_EQ(p->execute(), 0);
    // The child ended its second line with a carriage return and a line feed; only the line feed
    // is in the copy.
    EXPECT_EQ(readFile(copy), "first\nsecond\n");
}

TEST_F(ProcessTest, LogsArgumentsAndCopiedLines) {
    fs::create_directory(dir + "/log");
    theLog().openIn((dir + "/log").c_str());
    settings.set("logLevel", 5);
    std::unique_ptr<Process> p = shell("echo hello");
    // The shell helper fills entries 0 to 3 with the program, -c, the script and sh. That makes -v
    // entry 4 and c8 entry 10, the first with two digits.
    p->addArgs("-v x3 y4 z5 a6 b7 c8 d9");
    p->logArgs();
    p->setLogFile(nullptr);
    EXPECT_EQ(p->execute(), 0);
    std::string log = readFile(dir + "/log/log");
    EXPECT_NE(log.find(" L4 Process: \"/bin/sh\"\n"), std::string::npos) << log;
    // Six blanks, one more below 10, the number: columns line up to 99.
    const std::string below10 = " L4" + std::string(1 + 7, ' ');
    const std::string from10 = " L4" + std::string(1 + 6, ' ');
    EXPECT_NE(log.find(below10 + "1: \"-c\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(below10 + "4: \"-v\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(from10 + "10: \"c8\"\n"), std::string::npos) << log;
    char copied[32];
    // The process id is padded to at least five digits, so 42 would appear as S00042.
    std::snprintf(copied, sizeof copied, " L5 S%05d hello\n", p->getPid());
    EXPECT_NE(log.find(copied), std::string::npos) << log;
}

// ---- raw access ---------------------------------------------------------------------------

TEST_F(ProcessTest, FeedsAChildAndChainsTwoChildren) {
    Process cat("/bin/cat");
    cat.start(nullptr, true);
    std::string data(200000, 'd');  // more than a pipe holds: needs the multiplexing loop
    size_t sent = 0;
    std::string received;
    char buffer[4096];
    // Writing and reading have to alternate. If everything were written first, cat would stall on
    // its full output pipe, stop reading, and the writer would stall too.
    while (received.size() < data.size()) {
        cat.waitIO();
        if (sent < data.size()) {
            int wrote = cat.writeInput(data.data() + sent, static_cast<int>(data.size() - sent));
            if (wrote > 0) sent += wrote;
            // cat ends only when its input does, so this comes right after the last byte. The
            // surrounding condition is false from then on, so it happens once.
            if (sent == data.size()) cat.closeInput();
        }
        int got = cat.readOutput(buffer, sizeof buffer);
        if (got > 0) received.append(buffer, got);
        if (got == 0) break;
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(cat.getResult(), 0);

    // The output of one child as the input of the next, as an image made on the fly.
    Process producer("/bin/echo");
    producer.addArg("chained");
    producer.start(nullptr, true);
    Process consumer("/bin/cat");
    // The consumer gets a duplicate, so each Process has a descriptor of its own to close. It must
    // be set before start, which hands it on and leaves getInputFd at -1.
    consumer.setInputFd(dup(producer.getOutputFd()));
    consumer.start(nullptr, false);
    EXPECT_EQ(consumer.getInputFd(), -1);
    EXPECT_EQ(linesOf(consumer), (std::vector<std::string>{"chained"}));
    EXPECT_EQ(consumer.getResult(), 0);
    EXPECT_EQ(producer.getResult(), 0);
}

// ---- tool paths ---------------------------------------------------------------------------

// Both forms, the configuration's and a snapshot's, name the same item.
TEST_F(ProcessTest, ToolPathFollowsTheSimulationSetting) {
    PrivateContext own;
    const char* keys[] = {
        "cdrecordInternalPath", "cdrecordSimulationPath",        "cdrdaoInternalPath",
        "cdrdaoSimulationPath", "mkisofsInternalPath",           "readcdInternalPath",
        "growisofsPath",        "growisofsSimulationPath",       "dvd+rw-mediainfoPath",
        "verifyPath",           "verifySimulationPath",          "mkisofsSimulationPath",
        "readcdSimulationPath", "dvd+rw-mediainfoSimulationPath"};
    for (const char* key : keys) own.settings.set(key, key);  // each item holds its own name
    struct Case {
        const char* tool;
        bool simulation;
        const char* key;
    } cases[] = {
        {"cdrecord", false, "cdrecordInternalPath"},
        {"cdrecord", true, "cdrecordSimulationPath"},
        {"cdrdao", false, "cdrdaoInternalPath"},
        {"cdrdao", true, "cdrdaoSimulationPath"},
        {"mkisofs", false, "mkisofsInternalPath"},
        {"mkisofs", true, "mkisofsSimulationPath"},
        {"readcd", false, "readcdInternalPath"},
        {"readcd", true, "readcdSimulationPath"},
        {"growisofs", false, "growisofsPath"},
        {"growisofs", true, "growisofsSimulationPath"},
        {"dvd+rw-mediainfo", false, "dvd+rw-mediainfoPath"},
        {"dvd+rw-mediainfo", true, "dvd+rw-mediainfoSimulationPath"},
        {"verify", false, "verifyPath"},
        {"verify", true, "verifySimulationPath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + (c.simulation ? " simulated" : ""));
        own.settings.set("simulation", c.simulation);
        EXPECT_STREQ(toolPath(own.config, c.tool), c.key);
        // The snapshot is taken after the simulation setting was written, so both forms answer for
        // the same state.
        EXPECT_STREQ(toolPath(*own.context.settings(), c.tool), c.key);
    }
    own.settings.set("simulation", false);
    // Held in a variable so that the reference passed to toolPath below stays valid.
    ConfigSnapshotPtr snapshot = own.context.settings();
    EXPECT_EQ(thrownText([&] { toolPath(own.config, "riz-no-such-tool"); }),
              "riz-no-such-toolPath does not exist");
    EXPECT_EQ(thrownText([&] { toolPath(*snapshot, "riz-no-such-tool"); }),
              "riz-no-such-toolPath does not exist");
}

TEST_F(ProcessTest, MakeParentDirsCreatesAllButTheLastComponent) {
    Process::makeParentDirs((dir + "/a/b/c/file").c_str());
    EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
    EXPECT_FALSE(fs::exists(dir + "/a/b/c/file"));
    // Directories made on the way are open to their owner only, mode 0700. The mask drops the
    // special bits, which a parent directory may pass on.
    EXPECT_EQ(fs::status(dir + "/a/b").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
