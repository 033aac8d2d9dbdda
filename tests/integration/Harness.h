// End-to-end test harness: runs the real daemon (RIZ_BIN_DIR/RIZedezuv --fg) in a private
// temporary tree on a free loopback port, talks to it with Client objects and reads its log.
//
// Typical use:
//     class MyTest : public DaemonTest {};
//     TEST_F(MyTest, Something) {
//         harness.addConfigLine("maxOpenConnections = 2");
//         ASSERT_TRUE(harness.start());
//         auto client = harness.openCommandConnection();   // "TUKP" sent, greeting read
//         ASSERT_TRUE(client);
//         EXPECT_EQ(client->command("noop").back(), "OK ");
//     }
// DaemonTest stops the daemon with SIGTERM at the end and expects exit status 0.
//
// The tree (removed afterwards unless RIZ_KEEP_TREE is set in the environment):
//     root/etc      configuration directory (CONFIGDIR): "config", "config-root", greeting ...
//     root/spool    SPOOLDIR        root/log      LOGDIR        root/projects PROJECTSDIR
//     root/http     HTTPDIR         root/export   EXPORTDIR     root/run      pid file
//     root/bin      first on the daemon's PATH: put stand-in tools here (addTool)
//     root/daemon.out, root/daemon.err   the daemon's standard output and error
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace riz_test {

// A TCP client of the daemon's port. Lines are read with a time-out so a broken daemon fails a
// test instead of hanging it.
class Client {
public:
    // Connects to address:port (a numeric IPv4 or IPv6 address of this host); connected() tells
    // whether it worked.
    explicit Client(int port, const char* address = "127.0.0.1");
    ~Client();

    bool connected() const { return descriptor >= 0; }

    // Sends text + "\n" (sendRaw sends the bytes as they are). False when the write failed.
    bool sendLine(const std::string& text);
    bool sendRaw(const std::string& bytes);

    // Reads one line without its "\n" (a "\r" before it is kept). False at end of input or when
    // nothing complete arrived within timeoutMs.
    bool readLine(std::string& line, int timeoutMs = defaultTimeoutMs);

    // Reads lines up to and including the first final reply ("OK ..." or "ERR ..."). The result
    // ends with that line; when the connection ends or times out first, it ends with what came.
    std::vector<std::string> readUntilFinal(int timeoutMs = defaultTimeoutMs);

    // sendLine(text), then readUntilFinal().
    std::vector<std::string> command(const std::string& text, int timeoutMs = defaultTimeoutMs);

    // True when the server closes the connection within timeoutMs (unread lines are discarded
    // and returned through discarded when given).
    bool waitForClose(int timeoutMs = defaultTimeoutMs,
                      std::vector<std::string>* discarded = nullptr);

    void close();

    static bool isFinal(const std::string& line);
    static const int defaultTimeoutMs = 15000;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    // Waits for more bytes; false on time-out or end of input.
    bool fill(int timeoutMs);

    int descriptor;
    std::string buffer;  // received and not yet returned
    bool ended;          // the peer closed its side
};

// Result of running a program to its end (runProgram).
struct ProgramResult {
    int exitStatus = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;      // standard output
    std::string err;      // standard error
};

class Harness {
public:
    // Creates the private tree and picks a free port. Nothing runs yet.
    Harness();
    // Stops a still running daemon (SIGKILL after SIGTERM did not work) and removes the tree.
    ~Harness();

    // Lines for the configuration file and the root configuration file; written by start().
    // The harness itself writes "portNo" and "logLevel" (setLogLevel) into the main file and
    // "user"/"group" of the current process into the root file.
    void addConfigLine(const std::string& line);
    void addRootConfigLine(const std::string& line);
    void setLogLevel(int level) { logLevel = level; }
    // Written to the greeting file (replacing the default one) when given.
    void setGreeting(const std::string& text);
    // Extra environment for the daemon, replacing the harness's value of the same name.
    void setEnv(const std::string& name, const std::string& value);
    void unsetEnv(const std::string& name);
    // etc/accounts with the one account user, whose password is stored hashed as the server
    // stores it (mode 0600); returns its full path.
    std::string writeAccount(const std::string& user, const std::string& password);
    // Simulated drives for a daemon in simulation mode: "simulation = on", the drives' state
    // in root/sim with no delay per step, reset to the default pair by "simdrive-ctl init".
    // False when the reset fails.
    bool simulateDrives();
    // An executable file in root/bin (first on the daemon's PATH); returns its path.
    std::string addTool(const std::string& name, const std::string& content);
    // Writes a file below the tree (relative path, parents created); returns its full path.
    std::string writeFile(const std::string& relativePath, const std::string& content,
                          int mode = 0644);

    // Writes the configuration and starts the daemon with "--fg" and the extra arguments. Waits
    // until it accepts connections (the log line "listening on port ..."). False, with the reason
    // in lastError(), when it ended or did not get there within timeoutMs.
    bool start(const std::vector<std::string>& extraArguments = {}, int timeoutMs = 30000);
    // The same with a complete argument list (after argv[0]) instead of "--fg" + extras.
    bool startWithArguments(const std::vector<std::string>& arguments, int timeoutMs = 30000);

    // SIGTERM, then waits for the end. Returns the exit status (-1 when killed by a signal or
    // not ended within timeoutMs, then it is killed).
    int stop(int timeoutMs = 20000);
    // Sends a signal to the daemon process.
    void signal(int signo);
    bool running() const { return daemonPid > 0; }
    // True when the daemon has ended (it is reaped; exitStatus() then tells how).
    bool hasEnded();
    int exitStatus() const { return lastExitStatus; }
    pid_t pid() const { return daemonPid; }

    // A connection to the daemon's port (nothing sent).
    std::unique_ptr<Client> connect();
    // A command connection: sends "TUKP", reads the greeting up to its final line into greeting
    // (when given). Returns null unless the final line is "OK connected".
    std::unique_ptr<Client> openCommandConnection(std::vector<std::string>* greeting = nullptr);

    // The log: the archives of the day change (log-*.txt*) followed by "log", so a test that runs
    // across midnight still sees every line.
    std::string readLog() const;
    std::vector<std::string> logLines() const;
    // Waits until the log holds text (polling); false after timeoutMs.
    bool waitForLog(const std::string& text, int timeoutMs = 15000) const;
    // Reads a file of the tree (relative path), empty when missing.
    std::string readFile(const std::string& relativePath) const;
    bool fileExists(const std::string& relativePath) const;

    // Runs a program (RIZ_BIN_DIR executable or any path) to its end with the daemon's
    // environment, the given standard input and argv0 (defaults to the path).
    ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                             const std::string& input = "", const std::string& argv0 = "",
                             int timeoutMs = 30000);

    static std::string daemonPath();  // RIZ_BIN_DIR "/RIZedezuv"
    static std::string binDir();      // RIZ_BIN_DIR
    static int freePort();

    const std::string& lastError() const { return error; }

    std::string root, configDir, spoolDir, logDir, projectsDir, httpDir, exportDir, runDir, toolDir,
        pidFile, configFile;
    int port;

    // Writes the configuration files as start() does (for tests that run the daemon themselves).
    void writeConfiguration();
    // True when a test's own configuration line sets key (lower case).
    bool testSetsKey(const std::string& key) const;

private:
    std::vector<std::string> environment() const;
    void expectNoRaceReports() const;
    // fork + exec with stdin from inPath (or /dev/null), stdout/stderr to the given files.
    pid_t spawn(const std::string& path, const std::string& argv0,
                const std::vector<std::string>& arguments, const std::string& inPath,
                const std::string& outPath, const std::string& errPath);

    std::vector<std::string> configLines, rootConfigLines;
    std::map<std::string, std::string> env;  // the daemon's environment
    std::string greeting;
    bool haveGreeting = false;
    int logLevel = 5;
    pid_t daemonPid = -1;
    int lastExitStatus = -1;
    std::string error;
};

// A test fixture with a harness; at its end a still running daemon is stopped with SIGTERM and
// must exit with status 0.
class DaemonTest : public ::testing::Test {
protected:
    void TearDown() override;
    Harness harness;
};

// Reads a whole file; empty when missing.
std::string slurp(const std::string& path);
// Splits text into lines (without "\n").
std::vector<std::string> splitLines(const std::string& text);
// The lines, each followed by "\n" (for messages of failed checks).
std::string joinLines(const std::vector<std::string>& lines);
// Writes a fresh self-signed certificate for "localhost" and its key into one PEM file (mode
// 0600), as the daemon's "ssl.pem".
void writeTestCertificate(const std::string& path);
// A plain TCP connection to 127.0.0.1:port (close-on-exec, nothing sent); -1 when it fails.
// receiveBuffer > 0: the socket's receive buffer in bytes (a client slow to read).
int connectLoopback(int port, int receiveBuffer = 0);
// True when some line in lines contains text.
bool anyLineContains(const std::vector<std::string>& lines, const std::string& text);
// The processes whose parent is pid, each as "PID (NAME)" from /proc; empty when none.
std::vector<std::string> childProcesses(pid_t parent);
// Waits (polling) until pid has no child process left; false after timeoutMs.
bool waitForNoChildren(pid_t parent, int timeoutMs = 15000);
// Prints a line of figures ("[ figures  ] text") and appends it to the file named by
// RIZ_RELIABILITY_REPORT, when set (tests/reliability/run collects them there).
void reportFigures(const std::string& text);

}  // namespace riz_test
