// The command connection frame over a socketpair: greeting and its refusals, the command loop
// (control characters, long lines, end of input), the dispatcher's frame commands, argument
// decoding, password masking in the log, reply balance and the intermediate line rules.
// The connection is driven from the test thread: the client's lines are written first, then one
// handleCommandLine() runs, and the replies are read back without waiting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/ServerPro.h"
#include "net/BufferInputStream.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionTestHelpers.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"

namespace {

using riz_test::readFile;
using riz_test::writeFile;

// mkdtemp writes the name it chose into the pattern, which therefore has to be a writable array.
// The result points into that local array, so it is copied into a string before returning. A
// failure gives an empty string.
std::string makeTempDir() {
    char pattern[] = "/tmp/riz-frame-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

// One private configuration and log directory for the whole suite. Every test applies it
// again (other suites of the binary may load another configuration or open another log).
class FrameEnvironment {
public:
    // The environment, applied again to config (the configuration of the test's context).
    static FrameEnvironment& get(Config& config) {
        // Constructed on the first call and destroyed at process exit, so the directories outlive
        // the single tests while apply runs on every call.
        static FrameEnvironment environment;
        environment.apply(config);
        return environment;
    }
    std::string root;
    std::string logDir;
    std::string configDir;

    ~FrameEnvironment() {
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor that runs at exit.
        std::filesystem::remove_all(root, ignored);
    }

private:
    FrameEnvironment() {
        root = makeTempDir();
        logDir = root + "/log";
        configDir = root + "/config";
        mkdir(logDir.c_str(), 0700);
        mkdir(configDir.c_str(), 0700);
    }

    // The file and the variables must be in place before load reads them. The file is written anew
    // on every call because a test may have left another speed in it.
    void apply(Config& config) {
        writeFile(configDir + "/config", "defaultSpeed = 8\n");
        setenv("CONFIGDIR", configDir.c_str(), 1);
        setenv("LOGDIR", logDir.c_str(), 1);
        unsetenv("RIZedezuvConfig");
        config.load("");
        // A configuration in error would make sendGreeting refuse the client.
        config.clearError();
        theLog().openIn(logDir.c_str());
    }
};

// A connection object on one end of a socketpair; the test is the client on the other end.
class ServerFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: it loads the configuration, and the settings below are laid over the
        // loaded values.
        env = &FrameEnvironment::get(test.context.config());
        test.settings.set("logLevel", 4).set("anonymousUse", true).set("PAM", false);
        test.settings.set("maxOpenConnections", 10);
        // Empties the greeting file, so that a text written by an earlier test is not sent here.
        writeFile(config().greetingFile.cStr(), "");
        // Opened last, once the settings it is served with are in place.
        server = open(&client);
    }

    void TearDown() override {
        close(&server, &client);
        // The wait is shared by the connections of the process, so a test that shortened it would
        // otherwise change the tests after it.
        Server::setConnectionWaitMillis(1000);
    }

    // A connection served in the test's context, or in another.
    std::unique_ptr<ServerPro> open(int* clientEnd) { return open(clientEnd, test.context); }
    std::unique_ptr<ServerPro> open(int* clientEnd, ServerContext& context) {
        // End 0 goes to the server and end 1 to the test, which plays the client.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        *clientEnd = fds[1];
        // The connection gets a bare pointer, so the Socket is kept in the fixture, where it
        // outlives the connection.
        sockets.emplace_back(new Socket(fds[0]));
        return std::unique_ptr<ServerPro>(new ServerPro(sockets.back().get(), context));
    }

    // Settings of one test, put back after it.
    void setBoolean(const char* name, bool value) { test.settings.set(name, value); }
    void setInteger(const char* name, int value) { test.settings.set(name, value); }

    // Destroys the connection first (it writes the connects log), then lets the socket close
    // against a client that has already gone.
    void close(std::unique_ptr<ServerPro>* connection, int* clientEnd) {
        connection->reset();
        // The colons are needed because the member close hides the system call. A second call, as
        // from TearDown after a test that closed by itself, finds an empty pointer and -1 and does
        // nothing.
        if (*clientEnd >= 0) ::close(*clientEnd);
        *clientEnd = -1;
    }

    void send(const std::string& bytes) {
        // The write must be taken whole at once: the server runs later in this same thread, so
        // nothing would empty a full socket buffer meanwhile.
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Sends one line and runs one turn of the command loop.
    std::vector<std::string> command(const std::string& line) {
        // The line is sent before the loop turns, or handleCommandLine would wait for input that
        // this thread could no longer send.
        send(line + "\n");
        server->handleCommandLine();
        return replies();
    }

    // Every complete line the server has written so far.
    std::vector<std::string> replies(int fd = -1) {
        return riz_test::availableLines(fd < 0 ? client : fd, pending);
    }

    std::string logText() { return readFile(env->logDir + "/log"); }
    // The configuration of the test's context.
    Config& config() { return test.context.config(); }

    TestContext test;  // declared before the connections, which are served in its context
    FrameEnvironment* env = nullptr;
    // Declared before server and so destroyed after it, because the connection still points to its
    // socket.
    std::vector<std::unique_ptr<Socket>> sockets;
    std::unique_ptr<ServerPro> server;
    int client = -1;
    std::string pending;
};

using Lines = std::vector<std::string>;

TEST_F(ServerFrameTest, GreetingSendsProductOptionsGreetingFileAndConnected) {
    std::string longLine(1500, 'g');
    // The %s and %d show that the greeting is sent as text and not used as a format. The last line
    // has no line end on purpose.
    writeFile(config().greetingFile.cStr(), "Welcome %s %d\n" + longLine + "\nlast line");
    server->sendGreeting();
    Lines lines = replies();
    // Stops the test here if lines are missing, since front and back need a vector that is not
    // empty.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "INFO RIZedezuv Pro 2.7.3d");
    EXPECT_EQ(lines.back(), "OK connected");
    // Gives the index of a line or -1, so the checks below can test for presence, absence and
    // order alike.
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); i++) {
            if (lines[i] == text) return static_cast<int>(i);
        }
        return -1;
    };
    EXPECT_GE(at("HINT anonymousUse"), 0);
    EXPECT_GE(at("HINT defaultSpeed 8 4 4"), 0);
    EXPECT_GE(at("HINT maxSpeed 8"), 0);
    EXPECT_GE(at("HINT maxMBTransferPerProject 800"), 0);
    EXPECT_GE(at("HINT verify=2"), 0);
    EXPECT_EQ(at("HINT md5=2"), -1);
    // The Pro lines come after the base lines and end with the writer selection capability.
    EXPECT_LT(at("HINT verify=2"), at("HINT saveImageAs"));
    // The + 1 demands that the greeting text follows the last capability line directly, with
    // nothing in between.
    EXPECT_EQ(at("HINT DnD, writerSelection") + 1, at("INFO Welcome %s %d"))
        << config().greetingFile.cStr() << "\n"
        << ::testing::PrintToString(lines);
    // A long greeting line goes out in pieces of 1023 bytes; a last line without line end too.
    EXPECT_GE(at("INFO " + longLine.substr(0, 1023)), 0);
    // The 1500 bytes split into 1023 and the remaining 477, each sent with its own INFO.
    EXPECT_GE(at("INFO " + longLine.substr(1023)), 0);
    EXPECT_EQ(at("INFO last line") + 1, at("OK connected"));
    EXPECT_FALSE(server->terminate);
}

// The capability lines and the 199 lines come from the connection's configuration, whatever the
// process's holds.
TEST_F(ServerFrameTest, ProLinesAndWriterStatesComeFromTheConnectionsConfiguration) {
    PrivateContext own;
    // Has to run before the settings below, because loading would replace the values they set.
    FrameEnvironment::get(own.config);  // a whole configuration of its own, loaded from the file
    WriterRecord writer;
    writer.inquiry.assign("PRIVATE DRIVE 1.0");
    // saveImageAs is off here and on in the fixture's context, so the missing line below proves
    // which of the two configurations was read.
    own.settings.set("showUsers", false).set("saveImageAs", false);
    own.settings.field(own.config.writers[0], writer).field(own.config.writerCount, 1);
    setBoolean("saveImageAs", true);
    int otherClient = -1;
    std::unique_ptr<ServerPro> other = open(&otherClient, own.context);
    other->sendOptions();
    Lines lines = replies(otherClient);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HINT saveImageAs"), 0)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "HINT DnD, writerSelection");
    // Writer slots belong to the process and not to this configuration, so the slot is freed first
    // to make the state "free" certain.
    releaseWriterSlot(0);
    other->sendWriterStates();
    EXPECT_EQ(replies(otherClient), Lines{"199 1 PRIVATE DRIVE 1.0 free"});
    close(&other, &otherClient);
}

TEST_F(ServerFrameTest, GreetingRefusesWhenTheConfigurationIsInError) {
    config().setError(Config::errorFatal, "broken", "/config/error/help.html");
    server->sendGreeting();
    // Cleared before the checks, so that an ASSERT leaving the test early leaves no error behind.
    config().clearError();
    char host[256] = {};
    // The array starts zeroed and its last byte is kept back, so the name ends with a zero even if
    // gethostname has to cut it.
    gethostname(host, sizeof host - 1);
    Lines lines = replies();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("ERR Server Configuration Error - see http://") + host +
                                ":12411/ for details");
    EXPECT_TRUE(server->terminate);
}

TEST_F(ServerFrameTest, GreetingRefusesWhenTheConnectionLimitStaysReached) {
    setInteger("maxOpenConnections", 1);
    // One millisecond lets the refusal come quickly, since no connection is going to end here.
    Server::setConnectionWaitMillis(1);
    server->sendGreeting();  // the first connection takes the one slot
    ASSERT_EQ(replies().back(), "OK connected");
    int secondClient;
    std::unique_ptr<ServerPro> second = open(&secondClient);
    second->sendGreeting();
    Lines lines = replies(secondClient);
    ASSERT_FALSE(lines.empty());
    // The number in the text is the configured limit, here 1.
    EXPECT_EQ(lines.back(), "ERR 1 users (the maximum) are already connected");
    // Refusing also marks the connection to end; otherwise its command loop would go on serving
    // the client.
    EXPECT_TRUE(second->terminate);
    close(&second, &secondClient);
}

TEST_F(ServerFrameTest, GreetingWaitsForAConnectionToEnd) {
    setInteger("maxOpenConnections", 1);
    server->sendGreeting();
    ASSERT_EQ(replies().back(), "OK connected");
    int secondClient;
    std::unique_ptr<ServerPro> second = open(&secondClient);
    // The first connection ends while the second waits (at most five seconds).
    std::thread closer([&] { close(&server, &client); });
    // The result is the same whichever thread is faster: if the first connection has already gone,
    // the second gets its slot without waiting.
    second->sendGreeting();
    // Joined before the test ends, because the thread works on server and client, which TearDown
    // touches as well.
    closer.join();
    Lines lines = replies(secondClient);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK connected");
    close(&second, &secondClient);
}

TEST_F(ServerFrameTest, FrameCommandsAndTheirReplies) {
    struct Case {
        const char* line;
        Lines expected;
    };
    // An empty text still leaves the blank after OK. Command words ignore case, a carriage return
    // at the end is dropped, and bytes above 127 are not control characters. The words that answer
    // a wait in a queue (cancel, setAcceptMedium, a leading W) get no reply here, not even ERR.
    // setProtocol takes exactly one number.
    const Case cases[] = {
        {"noop", {"OK "}},
        {"NoOp anything at all", {"OK "}},
        {"noop\r", {"OK "}},
        {"", {"ERR empty command"}},
        {"   ", {"ERR empty command"}},
        {"frobnicate x", {"ERR unknown command"}},
        {"cancel", {}},
        {"setAcceptMedium", {}},
        {"Wwhatever 1 2", {}},
        {"setProtocol", {"ERR invalid"}},
        {"setProtocol x", {"ERR invalid"}},
        {"setProtocol 1 2", {"ERR invalid"}},
        {"setProtocol 1", {"OK "}},
        {"noop \xC3\xA4", {"OK "}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.line), c.expected) << "line <" << c.line << ">";
        // The count must be back at 0 even after a command without a reply, or the next command
        // would start out of balance.
        EXPECT_EQ(server->openCommands, 0) << "line <" << c.line << ">";
        // A wrong command costs the client an ERR but not its connection.
        EXPECT_FALSE(server->terminate) << "line <" << c.line << ">";
    }
}

TEST_F(ServerFrameTest, ControlCharactersEndTheConnection) {
    // A tab is enough; a single carriage return at the line's end, by contrast, is accepted.
    EXPECT_EQ(command("noop\tx"), Lines{"ERR command contains control-characters"});
    EXPECT_TRUE(server->terminate);
}

TEST_F(ServerFrameTest, QuitAndEndOfInputEndTheLoop) {
    EXPECT_EQ(command("quit"), Lines{"OK "});
    EXPECT_TRUE(server->terminate);

    // Reset by hand, so that the same connection can show the second way of ending.
    server->terminate = false;
    // Closes just the client's sending side: the server sees the end of input while the test can
    // still read what it writes.
    shutdown(client, SHUT_WR);
    server->handleCommandLine();
    EXPECT_TRUE(server->terminate);
    EXPECT_TRUE(replies().empty());
    EXPECT_NE(logText().find("fgets(..., inStream) == NULL"), std::string::npos);
}

TEST_F(ServerFrameTest, LongLineRunsAsTwoCommands) {
    // 5 + 1495 makes 1500 characters, more than the line buffer of 1024 bytes holds. The first
    // turn runs noop with a shortened argument; the second finds the left-over letters and takes
    // them for a command word.
    std::string line = "noop " + std::string(1495, 'a');
    send(line + "\n");
    server->handleCommandLine();
    server->handleCommandLine();
    EXPECT_EQ(replies(), (Lines{"OK ", "ERR unknown command"}));
}

TEST_F(ServerFrameTest, SetProtocolSelectsTheArgumentDecoding) {
    command("noop my\\_file a%20b");
    // Before protocol 4 a backslash with an underscore stands for a blank, and percent signs are
    // left alone.
    EXPECT_STREQ(server->argument(1), "my file");
    EXPECT_STREQ(server->argument(2), "a%20b");
    EXPECT_FALSE(server->showCdrecord);

    // From here on percent escapes are decoded instead and the backslash is an ordinary character.
    // The same step turns on the output lines of both tools.
    EXPECT_EQ(command("setProtocol 4"), Lines{"OK "});
    EXPECT_TRUE(server->showCdrecord);
    EXPECT_TRUE(server->showMkisofs);
    command("noop my\\_file a%20b %zz1 4 5 six");
    // Six arguments were sent and five are kept; the sixth is dropped without an error.
    EXPECT_EQ(server->argCount, 5);
    EXPECT_STREQ(server->argument(1), "my\\_file");
    EXPECT_STREQ(server->argument(2), "a b");
    // An escape without valid hex digits is no error: %zz1 comes out as _z1.
    EXPECT_STREQ(server->argument(3), "_z1");
    EXPECT_STREQ(server->argument(5), "5");
    // The command word itself is never decoded.
    EXPECT_EQ(command("no%6Fp"), Lines{"ERR unknown command"});
}

TEST_F(ServerFrameTest, PasswordsNeverReachTheLog) {
    // The password is the second argument of login but the first of changePassword, so the mask
    // has to fall on a different word for each. The user name stays readable.
    command("login alice topSecret1");
    command("LOGIN bob topSecret2");
    command("changePassword topSecret3");
    std::string log = logText();
    EXPECT_NE(log.find("L2 login alice xxxx"), std::string::npos);
    // Sent as LOGIN and logged in lower case, so the masking works whatever the case of the
    // command.
    EXPECT_NE(log.find("L2 login bob xxxx"), std::string::npos);
    EXPECT_NE(log.find("L2 changePassword xxxx"), std::string::npos);
    EXPECT_EQ(log.find("topSecret"), std::string::npos);
    // The typed password does not stay in the connection's buffers after its command.
    EXPECT_STREQ(server->argument(1), "");
    EXPECT_EQ(std::string(server->lineStr).find("topSecret"), std::string::npos);
    // The ordinary log entry for a command quotes the whole line, so it must not be written for a
    // login.
    EXPECT_EQ(log.find("command: <login"), std::string::npos);
}

TEST_F(ServerFrameTest, CommandLinesAreLoggedAtTheirLevels) {
    command("noop level three");
    // Level 4 entries appear because SetUp sets logLevel to 4. The reply to the command does not
    // matter here.
    command("putFileEnd 644 0");
    command("MKDIR a 755 0");
    std::string log = logText();
    EXPECT_NE(log.find("L3 command: <noop level three>"), std::string::npos);
    EXPECT_NE(log.find("L4 command: <putFileEnd 644 0>"), std::string::npos);
    EXPECT_NE(log.find("L4 command: <MKDIR a 755 0>"), std::string::npos);
}

TEST_F(ServerFrameTest, AnonymousClientsAreRefusedWhenAnonymousUseIsOff) {
    setBoolean("anonymousUse", false);
    EXPECT_EQ(command("noop"), Lines{"ERR Anonymous use is not permitted."});
    // Allowed before a login, so that a client can choose its protocol before it names a user.
    EXPECT_EQ(command("setProtocol 2"), Lines{"OK "});
    // The refusal comes before the line is examined, or the answer would be "empty command".
    EXPECT_EQ(command(""), Lines{"ERR Anonymous use is not permitted."});
}

TEST_F(ServerFrameTest, UnknownCommandSavesTheLineBuffer) {
    std::string dir = env->logDir + "/lineStr";
    // A long earlier line must not leak into the saved buffer of a shorter one.
    command("noop " + std::string(600, 'x'));
    command("bogus cmd");
    std::string saved;
    // The guard closes the directory on every way out, also when the ASSERT leaves the test. For a
    // null pointer it does not call closedir.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    ASSERT_TRUE(listing);
    while (dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name[0] == '.') continue;
        std::string content = readFile(dir + "/" + name);
        // Other unknown commands may have left files here too, so the right one is found by its
        // content: "bogus cmd" has 9 characters.
        if (content.compare(0, 9, "bogus cmd") == 0) saved = content;
    }
    // The whole buffer is saved and not just the line in it, so after the 9 characters there must
    // be zeros where the 600 x stood.
    ASSERT_EQ(saved.size(), 1024u);
    EXPECT_EQ(saved.find_first_not_of('\0', 9), std::string::npos);
}

TEST_F(ServerFrameTest, ASecondFinalReplyIsNotSent) {
    // Set by hand, because no command line ran that would have opened a command. The first final
    // reply uses it up, and the second has none left to answer.
    server->openCommands = 1;
    server->ok("%s", "first");
    server->error("%s", "second");
    EXPECT_EQ(replies(), Lines{"OK first"});
    EXPECT_NE(logText().find("error: openCommands = 0"), std::string::npos);
}

TEST_F(ServerFrameTest, IntermediateLineRules) {
    server->message("CDRECORD", "%s", "hidden");
    // Everything from the line break on is cut off: "second" would otherwise reach the client as a
    // line of its own without a leading word.
    server->message("INFO", "%s", "first\nsecond");
    server->showCdrecord = true;
    // The %d arrives unchanged because the text is an argument and not the format.
    server->message("CDRECORD", "%s", "shown %d");
    String code("event text");
    server->codeMessage(711, code, 10);
    EXPECT_EQ(replies(), (Lines{"INFO first", "CDRECORD shown %d", "711 event text"}));

    // Other threads reach only clients of protocol version 6 and above.
    std::thread([&] { server->message("HINT", "%s", "from a worker"); }).join();
    EXPECT_TRUE(replies().empty());
    server->options.protocolVersion = 6;
    std::thread([&] { server->message("HINT", "%s", "from a worker"); }).join();
    // No "W" prefix here: this thread holds no writer slot.
    EXPECT_EQ(replies(), Lines{"HINT from a worker"});

    // An offline client gets neither intermediate lines nor the final reply, even with a command
    // still open.
    server->offline = true;
    server->openCommands = 1;
    server->message("INFO", "%s", "gone");
    server->ok("%s", "gone");
    EXPECT_TRUE(replies().empty());
}

TEST_F(ServerFrameTest, ProcessOutputFilesAreNumberedInsideTheLogDirectory) {
    // A user name is used as a directory name, so its slashes become underscores; otherwise this
    // one would lead out of the log directory.
    server->userId.assign("../../etc");
    String first = server->nextProcessOutputFile();
    String second = server->nextProcessOutputFile();
    std::string prefix = env->logDir + "/.._.._etc/";
    ASSERT_EQ(std::string(first.cStr()).compare(0, prefix.size(), prefix), 0) << first.cStr();
    std::string name = first.cStr() + prefix.size();
    // 14 digits, a dot and three digits make 18 characters.
    ASSERT_EQ(name.size(), 18u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789"), 14u);
    EXPECT_EQ(name.substr(14), ".001");
    // The number goes up with each name the connection draws, so two names drawn one after the
    // other differ.
    EXPECT_EQ(std::string(second.cStr()).substr(prefix.size() + 14), ".002");
}

// The worker threads of a multi-writer job draw output file names at the same time.
TEST_F(ServerFrameTest, WorkerThreadsGetDistinctProcessOutputFiles) {
    const int threads = 8, each = 200;
    // Sized before the threads start, and each thread appends just to its own list, so the lists
    // need no lock.
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                names[t].push_back(server->nextProcessOutputFile().cStr());
        });
    for (std::thread& worker : workers) worker.join();
    // A set drops duplicates, so 8 * 200 draws must leave 1600 entries; a name given twice would
    // lower the count.
    std::set<std::string> distinct;
    for (const std::vector<std::string>& list : names) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * each));
    std::string last = server->nextProcessOutputFile().cStr();
    // The next number is 1601: none was lost or skipped under contention, and the ending grows
    // beyond three digits.
    EXPECT_EQ(last.substr(last.rfind('.')), "." + std::to_string(threads * each + 1));
}

TEST_F(ServerFrameTest, DestructionWritesTheConnectsLogAndRunsAPendingReload) {
    std::string connects = env->logDir + "/connects";
    // Removed first, so that the file read below holds the entry of this connection alone.
    unlink(connects.c_str());
    server->bytesAnnounced = 4242;
    writeFile(env->configDir + "/config", "defaultSpeed = 6\n");
    Server::reloadIfIdle(config());
    // A connection is open: the reload waits for it.
    EXPECT_EQ(config().getActiveInt("defaultSpeed"), 8);
    // The last open connection ends here, and its destructor carries out the reload that was put
    // off, so the new speed 6 appears without another call.
    close(&server, &client);
    EXPECT_EQ(config().getActiveInt("defaultSpeed"), 6);
    std::string line = readFile(connects);
    EXPECT_NE(line.find("unknown"), std::string::npos) << line;
    // The byte count ends the line, padded with blanks on the left to ten characters.
    EXPECT_NE(line.find("      4242\n"), std::string::npos) << line;

    writeFile(env->configDir + "/config", "defaultSpeed = 8\n");
    // No connection is open now, so the reload happens within the call.
    Server::reloadIfIdle(config());
    EXPECT_EQ(config().getActiveInt("defaultSpeed"), 8);
}

TEST(DVDplusRWFeature, RequiresAWriterForTheWholeMediumName) {
    TestContext test;
    Config& config = test.context.config();
    FrameEnvironment::get(config);
    WriterRecord writer;
    writer.DVDplusR = 8;
    writer.DVDplusRW = 4;
    test.settings.field(config.writerCount, 1).field(config.writers[0], writer);
    test.settings.set("DVDSupport", true);
    // No socket is needed, because these checks neither read nor write.
    ServerPro connection(nullptr, test.context);
    EXPECT_STREQ(getSupportedMedia(*connection.settings()).cStr(), "DVD+R, DVD+RW");
    connection.requireFeature("DVD+RW");
    // "RW" and "+R" both occur inside the text "DVD+R, DVD+RW", so a plain search in that list
    // would accept them; the name has to match a whole entry. "DVD+R_DL" merely begins like one.
    const char* refused[] = {"DVD-R", "RW", "+R", "DVD+R_DL"};
    for (const char* name : refused) {
        try {
            connection.requireFeature(name);
            // Reached when nothing was thrown, which would mean that the medium was accepted.
            ADD_FAILURE() << name << " accepted";
        } catch (Exception* e) {
            // Exceptions are thrown as pointers here, so the catcher has to delete them; the guard
            // does that.
            std::unique_ptr<Exception> guard(e);
            EXPECT_EQ(std::string(e->getMessage()),
                      std::string("No ") + name + " writer available!");
        }
    }
    // The writer is still there, so the other message below shows that the switch is checked apart
    // from the drives.
    test.settings.set("DVDSupport", false);
    try {
        connection.requireFeature("DVD+R");
        ADD_FAILURE() << "accepted with DVDSupport off";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage(), "DVD+R support disabled!");
    }
}

TEST(ServerProLabel, PrefixesTheOwnerKey) {
    TestContext test;
    FrameEnvironment::get(test.context.config());
    ServerPro connection(nullptr, test.context);
    // The caller owns the returned String, hence the unique_ptr.
    std::unique_ptr<String> plain(connection.decorateLabel("label"));
    EXPECT_STREQ(plain->cStr(), "label");
    connection.options.acceptKey.assign("accept");
    std::unique_ptr<String> accept(connection.decorateLabel("label"));
    EXPECT_STREQ(accept->cStr(), "Key: accept, label");
    // With both keys set, the write protection key wins and the accept key no longer appears in
    // the label.
    connection.options.writeProtectionKey.assign("owner");
    std::unique_ptr<String> owner(connection.decorateLabel("label"));
    EXPECT_STREQ(owner->cStr(), "Key: owner, label");
}

// Records what a compared upload does to the session.
class RecordingTarget : public UploadTarget {
public:
    void start(const char* name) override { events.push_back(std::string("start ") + name); }
    // Stores the bytes without recording an event, so the expected events do not depend on how the
    // data was cut into pieces.
    void write(const char* data, int length) override { stored.append(data, length); }
    void transfer(InputStream* stream, int length) override {
        std::vector<char> bytes(length);
        // A read may give fewer bytes than asked, so it repeats until length is reached or the
        // stream ends, and stores just what arrived.
        int done = 0;
        while (done < length) {
            int n = stream->read(bytes.data(), done, length - done);
            if (n <= 0) break;
            done += n;
        }
        stored.append(bytes.data(), done);
    }
    // The mode is written in decimal, so 0600 appears as "end 384". The time is not recorded.
    void end(int mode, int time) override { events.push_back("end " + std::to_string(mode)); }
    bool link(int fd, const char* name) override {
        struct stat info;
        // The inode comes from the open descriptor and not from a path, so it tells which file was
        // really handed over.
        linkedInode = fstat(fd, &info) == 0 ? info.st_ino : 0;
        events.push_back(std::string(linkable ? "link " : "no link ") + name);
        // With false the target plays a place where no link can be made, and LocalFileLink has to
        // copy instead.
        return linkable;
    }
    bool linkable = true;
    ino_t linkedInode = 0;  // the file handed to link
    std::vector<std::string> events;
    std::string stored;
};

class LocalFileLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        FrameEnvironment::get(test.context.config());
        dir = makeTempDir();
        // Every local user may look into the directory, as into a usual home directory.
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string localFile(const std::string& name, const std::string& content, mode_t mode = 0644) {
        std::string path = dir + "/" + name;
        writeFile(path, content);
        // Set afterwards, because the umask can take bits away from a mode given at creation.
        chmod(path.c_str(), mode);
        return path;
    }

    TestContext test;
    std::string dir;
    // A local user other than the owner of the files (and not the super-user), so only the
    // group and other bits decide.
    UserIdentity localUser{getuid() + 12345, {getgid() + 12345}};
    // begin takes the identity as a pointer, and null stands for a client that is not local.
    const UserIdentity* local = &localUser;
    RecordingTarget target;
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone would repeat every 256 bytes. The second term shifts each block of 251: byte 0
    // is 0 while byte 256 is 1792 + 1, which is 1 in a byte. Data taken from a wrong offset is
    // therefore likely to be noticed.
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST_F(LocalFileLinkTest, OnlyReadableFilesOfLocalClientsAreCompared) {
    std::string shared = localFile("shared", "abc");
    std::string secret = localFile("secret", "abc", 0600);
    LocalFileLink link;
    EXPECT_FALSE(link.begin("a", shared.c_str(), nullptr));
    EXPECT_FALSE(link.begin("a", "", local));
    EXPECT_FALSE(link.begin("a", (dir + "/missing").c_str(), local));
    // The test's own user could open this file. The refusal has to come from comparing its mode
    // with the client's identity.
    EXPECT_FALSE(link.begin("a", secret.c_str(), local));
    EXPECT_FALSE(link.begin("a", dir.c_str(), local));
    symlink(secret.c_str(), (dir + "/alias").c_str());
    // The link's target decides, not the link itself.
    EXPECT_FALSE(link.begin("a", (dir + "/alias").c_str(), local));
    // Slashes at the end are dropped first; with them the system would refuse to open a regular
    // file.
    EXPECT_TRUE(link.begin("a", (shared + "//").c_str(), local));
    EXPECT_TRUE(link.begin("a", shared.c_str(), local));
    EXPECT_TRUE(link.isComparing());
}

TEST_F(LocalFileLinkTest, WholeMatchingUploadIsLinked) {
    std::string content = pattern(5000);
    std::string path = localFile("same", content);
    LocalFileLink link;
    ASSERT_TRUE(link.begin("dir/same", path.c_str(), local));
    BufferInputStream first(content.data(), 3000);
    // While the bytes match, nothing reaches the target; the upload is just read and compared.
    EXPECT_STREQ(link.proceed(target, &first, 3000), "file continued");
    BufferInputStream second(content.data() + 3000, 2000);
    EXPECT_STREQ(link.proceed(target, &second, 2000), "file continued");
    // Only now is it certain that the upload ends where the file does, so a small file is linked
    // here and not in proceed.
    link.finish(target, 0644, 0);
    EXPECT_EQ(target.events, std::vector<std::string>{"link dir/same"});
    EXPECT_TRUE(target.stored.empty());
    EXPECT_TRUE(link.isLinked());
}

TEST_F(LocalFileLinkTest, MismatchStoresTheWholeUpload) {
    std::string content = pattern(5000);
    std::string path = localFile("other", content);
    std::string upload = content;
    // Flips one bit in byte 4100, which lies in the second piece, after 4000 matching bytes.
    upload[4100] ^= 1;
    LocalFileLink link;
    ASSERT_TRUE(link.begin("f", path.c_str(), local));
    BufferInputStream first(upload.data(), 4000);
    EXPECT_STREQ(link.proceed(target, &first, 4000), "file continued");
    // The stream hands out at most what is asked; the mismatch lies in the second chunk.
    BufferInputStream second(upload.data() + 4000, 1000);
    EXPECT_STREQ(link.proceed(target, &second, 1000), "file continued");
    EXPECT_FALSE(link.isComparing());
    EXPECT_EQ(target.events, std::vector<std::string>{"start f"});
    // The first 4000 bytes had been read from the stream before the mismatch showed and were not
    // stored at that time, so they have to be supplied again ahead of the rest.
    EXPECT_EQ(target.stored, upload);
}

TEST_F(LocalFileLinkTest, ShorterUploadIsStoredNotLinked) {
    std::string content = pattern(5000);
    std::string path = localFile("longer", content);
    LocalFileLink link;
    ASSERT_TRUE(link.begin("f", path.c_str(), local));
    BufferInputStream stream(content.data(), 1000);
    EXPECT_STREQ(link.proceed(target, &stream, 1000), "file continued");
    // Every byte sent did match, but the file has 4000 more, so a link would give the session too
    // much. The upload is stored after all, and the end with its mode follows at once.
    link.finish(target, 0600, 7);
    EXPECT_EQ(target.events, (std::vector<std::string>{"start f", "end 384"}));
    EXPECT_EQ(target.stored, content.substr(0, 1000));
}

TEST_F(LocalFileLinkTest, LargeFileIsLinkedAfterItsFirstMebibyte) {
    std::string content = pattern(3 * 1048576);
    std::string path = localFile("large", content);
    LocalFileLink link;
    ASSERT_TRUE(link.begin("big", path.c_str(), local));
    BufferInputStream stream(content.data(), static_cast<int>(content.size()));
    // A large file is linked within proceed already, hence the other answer text.
    EXPECT_STREQ(link.proceed(target, &stream, static_cast<int>(content.size())), "file linked");
    char probe;
    // The skipped bytes must still be taken off the stream, or they would be read as the next
    // command.
    EXPECT_EQ(stream.read(&probe, 0, 1), -1) << "the rest of the upload is skipped";
    EXPECT_EQ(target.events, std::vector<std::string>{"link big"});
    // With the link made, finish has nothing left to do, and no second event may appear.
    link.finish(target, 0644, 0);
    EXPECT_EQ(target.events.size(), 1u);
}

// The session gets the file that was checked and compared: a path swapped for a link to another
// file in the meantime changes nothing; where no link can be made, the file's bytes are copied.
TEST_F(LocalFileLinkTest, TheComparedFileIsTakenWhateverThePathNamesLater) {
    std::string content = pattern(3 * 1048576);
    std::string path = localFile("swapped", content);
    // As long as the real file but with other bytes and closed to the client, so using it by
    // mistake would show in the inode or in the content.
    std::string other = localFile("other", std::string(content.size(), 's'), 0600);
    struct stat checked;
    // Taken before the swap, as the inode to expect later.
    ASSERT_EQ(stat(path.c_str(), &checked), 0);
    for (bool linkable : {true, false}) {
        SCOPED_TRACE(linkable);
        // Starts each round with an empty record, or the events of the first would mix with those
        // of the second.
        target = RecordingTarget();
        target.linkable = linkable;
        LocalFileLink link;
        ASSERT_TRUE(link.begin("big", path.c_str(), local));
        // The client swaps its file for a link to one it may not read.
        std::string moved = dir + "/moved-away";
        // The swap comes after begin, which has chosen and checked the file; from here on the path
        // must not be followed again.
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
        BufferInputStream stream(content.data(), static_cast<int>(content.size()));
        EXPECT_STREQ(link.proceed(target, &stream, static_cast<int>(content.size())),
                     "file linked");
        link.finish(target, 0600, 7);
        EXPECT_EQ(target.linkedInode, checked.st_ino);
        if (linkable) {
            EXPECT_EQ(target.events, std::vector<std::string>{"link big"});
            EXPECT_TRUE(target.stored.empty());
        } else {
            EXPECT_EQ(target.events,
                      (std::vector<std::string>{"no link big", "start big", "end 384"}));
            // Compared with == inside EXPECT_TRUE, so that a failure does not print three
            // megabytes.
            EXPECT_TRUE(target.stored == content) << "the compared file's bytes";
        }
        // Removes just the link. The rename then puts the same file back under its old name with
        // the same inode, so checked still holds in the second round.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
    }
}

TEST_F(LocalFileLinkTest, ShortStreamIsAnError) {
    std::string path = localFile("f", "abcdef");
    LocalFileLink link;
    ASSERT_TRUE(link.begin("f", path.c_str(), local));
    // The three bytes match the start of the file, so what fails is the missing rest of the
    // announced six and not the comparison.
    BufferInputStream stream("abc", 3);
    try {
        link.proceed(target, &stream, 6);
        ADD_FAILURE() << "no error";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage(), "unexpected end of inStream");
    }
}

}  // namespace
