// The journeys' installation: scripts/demo-server in a private directory, the real client and
// the control command of the simulated drives. Reads only the test's own files.
#include "tests/integration/DemoInstallation.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace riz_test {

namespace {

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point begin) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
}

// Polls with WNOHANG every 20 ms, so the wait can be bounded; even a timeout of 0 gets one look at
// the child. True means the child has been reaped and status is filled in. False means either the
// time ran out, with the child still to be reaped, or waitpid failed, for instance because the pid
// was reaped before.
bool waitForExit(pid_t pid, int timeoutMs, int& status) {
    Clock::time_point begin = Clock::now();
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 || millisecondsSince(begin) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Creates each prefix in turn: "/a/b/c" gives "/a", "/a/b" and "/a/b/c". The search starts at
// index 1 to skip the leading slash. The result of mkdir is ignored, since most prefixes exist
// already; a real failure shows up only when something is used below the path.
void makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
        // With no further slash, substr(0, npos) was the whole path, so the last component is made
        // before the loop ends.
        if (slash == std::string::npos) break;
    }
}

// The path must hold a slash, because all before the last one is created as directories. Failures
// are not reported: the file is then absent or short.
void writeWholeFile(const std::string& path, const std::string& contents) {
    makeDirectories(path.substr(0, path.rfind('/')));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // write may take only part of the data, so the loop goes on from what has been stored.
    for (size_t done = 0; done < contents.size();) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// Returns once the daemon listens, so a test can connect at once. When an assertion fails here the
// test body is skipped, but TearDown still runs and stops a daemon that was started.
void DemoInstallation::SetUp() {
    bin = Harness::binDir();
    demo = harness.root + "/demo";
    // Only root can change to another user; for anyone else the variable is ignored, user stays
    // empty and asUser adds nothing.
    if (const char* name = std::getenv("RIZ_JOURNEY_USER"); name && *name && geteuid() == 0) {
        user = name;
        struct passwd* account = getpwnam(name);
        ASSERT_NE(account, nullptr) << "no user " << name;
        // The tree is the user's: the installation below it, the client's files beside it.
        ASSERT_EQ(::chmod(harness.root.c_str(), 0755), 0);
        // Must come before the spawn: the script already runs as that user and has to create the
        // demo directory below the root.
        ASSERT_EQ(harness.runProgram("/bin/chown", {"-R", name, harness.root}).exitStatus, 0);
    }
    // The same value as in environment(), so that the control command and the daemon work on the
    // same simulated drives.
    harness.setEnv("SIMDRIVE_STATE", demo + "/sim");
    std::string script = std::string(RIZ_SOURCE_DIR) + "/scripts/demo-server";
    daemon = spawn(asUser("/bin/bash", {script, demo, std::to_string(harness.port)}),
                   harness.root + "/demo.out");
    ASSERT_GT(daemon, 0);
    // The demo logs to its standard output (--stdout).
    const std::string ready = "listening on port " + std::to_string(harness.port);
    const std::string out = harness.root + "/demo.out";
    Clock::time_point begin = Clock::now();
    while (slurp(out).find(ready) == std::string::npos) {
        int status = 0;
        // This waitpid reaps the child, so daemon is reset at once; otherwise TearDown would
        // signal a pid that may belong to another process by then.
        if (waitpid(daemon, &status, WNOHANG) == daemon) {
            daemon = -1;
            FAIL() << "the demo ended during start-up:\n" << slurp(harness.root + "/demo.out");
        }
        ASSERT_LT(millisecondsSince(begin), 60000) << "the demo did not start listening:\n"
                                                   << slurp(harness.root + "/demo.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(slurp(out).find("reload(): "), std::string::npos) << "configuration error:\n"
                                                                << slurp(out);
}

void DemoInstallation::TearDown() {
    if (daemon <= 0) return;
    ::kill(daemon, SIGTERM);
    int status = 0;
    bool ended = waitForExit(daemon, 20000, status);
    // The SIGKILL only clears up, so no process outlives the test; ended stays false and the
    // expectation below still fails.
    if (!ended) {
        ::kill(daemon, SIGKILL);
        waitForExit(daemon, 10000, status);
    }
    daemon = -1;
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the daemon did not end with status 0 on SIGTERM:\n"
        << slurp(harness.root + "/demo.out");
}

// setpriv replaces itself with the program, so the pid from spawn is the program's own and signals
// reach it directly. The name is used for the group too, so a group of that name must exist. The
// "--" keeps the program's options from being read as setpriv's.
std::vector<std::string> DemoInstallation::asUser(const std::string& program,
                                                  const std::vector<std::string>& arguments) const {
    std::vector<std::string> command;
    if (!user.empty()) {
        command = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
    }
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// This is the whole environment of a spawned program: nothing else is inherited from the test,
// apart from the time zone and sanitizer variables that are set.
std::vector<std::string> DemoInstallation::environment() const {
    std::vector<std::string> entries = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + harness.root,
        "LANG=C",
        "BIN=" + bin,
        // The demo's watchable 4x would make every journey slow: as fast as possible here.
        "SIMDRIVE_RATE=0",
        "SIMDRIVE_TICK=0",
        "SIMDRIVE_STATE=" + demo + "/sim",
    };
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            entries.push_back(std::string(name) + "=" + value);
    return entries;
}

// The command's first word must be a full path, as execve does not search PATH. The result is the
// child's pid, or -1 when fork fails; the caller has to reap the child. Both pointer arrays are
// built before the fork, so the child need not allocate memory, and they point into command and
// envStrings, which must not change meanwhile.
pid_t DemoInstallation::spawn(const std::vector<std::string>& command, const std::string& outPath) {
    std::vector<std::string> envStrings = environment();
    std::vector<char*> argv, envp;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : envStrings) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child != 0) return child;
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with _exit, so it neither runs the test's exit handlers nor flushes its
    // copied buffers. Status 126 means the preparation failed, 127 that the program could not be
    // executed.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Connections and files the test has open must not stay open in the child, or their other ends
    // would not see them close.
    closefrom(3);
    // A signal mask survives execve; with SIGTERM blocked, the stop in TearDown would not get
    // through.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(harness.root.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

ProgramResult DemoInstallation::tukp(const std::vector<std::string>& arguments, int timeoutMs) {
    std::vector<std::string> words = {"-p", std::to_string(harness.port)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> command = asUser(bin + "/tukp", words);
    ProgramResult result =
        harness.runProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                           "", "", timeoutMs);
    // The error text follows the complete standard output, so the order of lines between the two
    // streams is lost.
    result.out += result.err;
    return result;
}

pid_t DemoInstallation::startTukp(const std::vector<std::string>& arguments, std::string* outPath) {
    // Counts over all tests of the process, so each background client gets a file name of its own.
    static int started = 0;
    *outPath = harness.root + "/tukp-" + std::to_string(++started) + ".out";
    std::vector<std::string> words = {"-p", std::to_string(harness.port)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return spawn(asUser(bin + "/tukp", words), *outPath);
}

// Reaps the client in either case. -1 also stands for a client that a signal ended by itself, not
// just for one killed here after the timeout.
int DemoInstallation::waitTukp(pid_t pid, int timeoutMs) {
    int status = 0;
    if (!waitForExit(pid, timeoutMs, status)) {
        ::kill(pid, SIGKILL);
        waitForExit(pid, 10000, status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file anew each time, so text written before the call counts too. The file is
// looked at before the clock, hence at least once.
bool DemoInstallation::waitForText(const std::string& path, const std::string& text,
                                   int timeoutMs) {
    Clock::time_point begin = Clock::now();
    while (slurp(path).find(text) == std::string::npos) {
        if (millisecondsSince(begin) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

ProgramResult DemoInstallation::runInDemo(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          const std::string& input) {
    const std::pair<const char*, const char*> directories[] = {
        {"CONFIGDIR", "config"},     {"SPOOLDIR", "spool"},   {"LOGDIR", "log"},
        {"PROJECTSDIR", "projects"}, {"EXPORTDIR", "export"}, {"HTTPDIR", "http"}};
    for (const auto& directory : directories)
        harness.setEnv(directory.first, demo + "/" + directory.second);
    std::vector<std::string> command = asUser(program, arguments);
    return harness.runProgram(command[0],
                              std::vector<std::string>(command.begin() + 1, command.end()), input);
}

int DemoInstallation::ctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = asUser(bin + "/simdrive-ctl", arguments);
    return harness
        .runProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()))
        .exitStatus;
}

std::string DemoInstallation::ctlOut(const std::vector<std::string>& arguments) {
    return harness.runProgram(bin + "/simdrive-ctl", arguments).out;
}

// The blank is part of the comparison: key "ab" matches the line "ab 12" and gives "12", but does
// not match "abc 12". The first matching line wins; a missing key and an empty value both give "".
std::string DemoInstallation::show(const std::string& drive, const std::string& key) {
    std::istringstream in(ctlOut({"show", drive}));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    return "";
}

std::string DemoInstallation::disc(const std::string& drive) {
    return demo + "/sim/drives/" + drive + "/disc";
}

std::string DemoInstallation::isoFile(const std::string& image, const std::string& path,
                                      long sessionStart) {
    std::vector<std::string> arguments = {"-i", image, "-R", "-x", path};
    // Without -T isoinfo reads the volume descriptor of the first session, which is what 0 stands
    // for.
    if (sessionStart > 0) {
        arguments.push_back("-T");
        arguments.push_back(std::to_string(sessionStart));
    }
    return harness.runProgram("/usr/bin/isoinfo", arguments).out;
}

std::string DemoInstallation::isoListing(const std::string& image) {
    ProgramResult listed = harness.runProgram(
        "/usr/bin/xorriso", {"-indev", "stdio:" + image, "-find", "/", "-type", "f"});
    return listed.out;
}

// The top directory is made first, so an empty list still gives a directory. The change of owner
// comes last, to cover every file written as root.
std::string DemoInstallation::makeTree(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string top = harness.root + "/" + name;
    makeDirectories(top);
    for (const auto& file : files) writeWholeFile(top + "/" + file.first, file.second);
    if (!user.empty()) harness.runProgram("/bin/chown", {"-R", user, top});
    return top;
}

}  // namespace riz_test
