// The command set over a socketpair: the job options and their checks, the client description
// and the user id built from it, anonymous use, project recording and project files, the export
// tree listings with tree sizes and audio playing times, the job commands' checks, the writer
// labels and the login commands' argument checks. Each test writes the client's line, runs one
// turn of the command loop and reads the replies back without waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/Jobs.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "protocol/JobOutcome.h"
#include "protocol/PasswordHash.h"
#include "protocol/Server.h"
#include "tests/support/ScopedSettings.h"

namespace {

using Lines = std::vector<std::string>;

// A file that cannot be opened gives the same empty string as an empty file, so a missing file
// shows up as a failed comparison and not as an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier contents. The stream is closed on return, so the text is on disk before the
// next command runs. Missing directories are not created.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The lowest bytes of value, least significant first: little(44100, 4) is 44 AC 00 00, as 44100 is
// 0xAC44. bytes may be at most 4, because a 32-bit value cannot be shifted by 32 or more.
std::string little(uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; i++) text += static_cast<char>((value >> (8 * i)) & 0xFF);
    return text;
}

// A canonical WAV header for dataBytes of CD audio, followed by that many zero bytes.
std::string wavFile(uint32_t dataBytes) {
    // The header takes 44 bytes, and the RIFF size leaves out its first 8, hence dataBytes + 36.
    // The format is PCM, two channels of 16 bits, so a frame has 4 bytes and a second has 44100 *
    // 4 = 176400. The tests choose playing times as multiples of that number.
    std::string header = "RIFF" + little(dataBytes + 36, 4) + "WAVEfmt " + little(16, 4) +
                         little(1, 2) + little(2, 2) + little(44100, 4) + little(176400, 4) +
                         little(4, 2) + little(16, 2) + "data" + little(dataBytes, 4);
    return header + std::string(dataBytes, '\0');
}

// The private tree of the suite: configuration, log, export tree and project directories.
struct CommandsEnvironment {
    std::string root, logDir, configDir, exportDir, projectsDir;

    CommandsEnvironment() {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/riz-commands-XXXXXX";
        root = mkdtemp(pattern);
        logDir = root + "/log";
        configDir = root + "/config";
        exportDir = root + "/export";
        projectsDir = root + "/projects";
        for (const std::string& dir : {logDir, configDir, exportDir, projectsDir}) {
            mkdir(dir.c_str(), 0700);
        }
    }

    ~CommandsEnvironment() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Puts the configuration file and the environment variables in place before load runs.
    // RIZedezuvConfig is unset so that a value inherited from the calling shell is gone, and
    // clearError drops any error the load left behind.
    void apply(Config& config) {
        writeFile(configDir + "/config", "defaultSpeed = 8\n");
        setenv("CONFIGDIR", configDir.c_str(), 1);
        setenv("LOGDIR", logDir.c_str(), 1);
        unsetenv("RIZedezuvConfig");
        config.load("");
        config.clearError();
        theLog().openIn(logDir.c_str());
    }

    // The environment, applied again to config (the configuration of the test's context).
    static CommandsEnvironment& get(Config& config) {
        // The directories are made at the first call and live until the program ends, while apply
        // runs at every call because each test brings a fresh configuration. Files written by one
        // test are therefore still there for the next, and tests that need an empty place clear it
        // themselves.
        static CommandsEnvironment environment;
        environment.apply(config);
        return environment;
    }
};

// One connection per test, served in the test's own thread: the fixture keeps the client end of a
// socketpair and the server works on the other. Settings are changed through test.settings, and
// tests read or set the server's members directly where a reply would not show the state.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = &CommandsEnvironment::get(test.context.config());
        // Set after get, which loads the configuration, so that these values lie on top of what
        // the load read. Anonymous use is on to let most tests send commands without a login.
        test.settings.set("exportDir", env->exportDir).set("projectsDir", env->projectsDir);
        test.settings.set("anonymousUse", true).set("PAM", false);
        int fds[2];
        // SOCK_CLOEXEC keeps both ends from being inherited by a program that a command may start.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[1];
        // fds[0] is handed to the Socket; the client end is the one the fixture closes itself.
        socket.reset(new Socket(fds[0]));
        server.reset(new ServerPro(socket.get(), test.context));
    }

    void setBoolean(const char* name, bool value) { test.settings.set(name, value); }
    void setInteger(const char* name, int value) { test.settings.set(name, value); }

    void TearDown() override {
        // The server was given a bare pointer to the socket, so it has to go first. One test also
        // calls TearDown and SetUp itself to get a second connection.
        server.reset();
        ::close(client);
        socket.reset();
    }

    // Sends one line, runs one turn of the command loop and returns every line written.
    Lines command(const std::string& line) {
        std::string bytes = line + "\n";
        // The whole line must be in the socket before the turn starts, since nothing else will
        // write the rest of it.
        EXPECT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        server->handleCommandLine();
        return replies();
    }

    Lines replies() {
        char buffer[65536];
        ssize_t n;
        // handleCommandLine has returned, so its replies are already waiting. Once they are read,
        // MSG_DONTWAIT makes recv return -1 instead of blocking, and that ends the loop.
        while ((n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            pending.append(buffer, n);
        Lines lines;
        size_t end;
        // Takes complete lines only, without their newline. An unfinished line stays in pending
        // and is joined with the bytes of a later call.
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return lines;
    }

    // Marks the connection as logged in as id (what a successful "login" leaves behind).
    void loginAs(const char* id) {
        // Sets just the two fields, without an accounts file or a password check, so any id can be
        // tried, even one with "/" in it.
        server->userId.assign(id);
        server->passwordHash.assign("hash");
    }

    // Declared first and so destroyed last, after the server that works in its context.
    TestContext test;  // the settings of one test and the context the connection is served in
    CommandsEnvironment* env = nullptr;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> server;
    int client = -1;
    std::string pending;
};

// ---------------------------------------------------------------------------------------------
// Options

TEST_F(CommandsTest, FlagCommandsSwitchTheirOptionOnInAnyCase) {
    struct Case {
        const char* line;
        // A pointer to member, so that one loop can read a different flag for each command.
        bool ConnectionOptions::*option;
    };
    const Case cases[] = {
        {"setBlankTOC", &ConnectionOptions::blankTOC},
        {"SETBURNOFFLINE", &ConnectionOptions::burnOffline},
        {"setCloseCD x y", &ConnectionOptions::closeCD},
        {"setDAO", &ConnectionOptions::dao},
        {"setDVDVideo", &ConnectionOptions::dvdVideo},
        {"setFormat", &ConnectionOptions::format},
        {"sethfs", &ConnectionOptions::hfs},
        {"setHideContents", &ConnectionOptions::hideContents},
        {"setJoliet", &ConnectionOptions::joliet},
        {"setLaserOff", &ConnectionOptions::laserOff},
        {"setRejectEmptyCD", &ConnectionOptions::rejectEmptyCD},
        {"setRejectWithoutUserID", &ConnectionOptions::rejectWithoutUserID},
        {"setRockRidge", &ConnectionOptions::rockRidge},
    };
    // Version 4 is set before the reset so that the last line can show that resetOptions leaves it
    // alone. The reset gives the loop flags that are off to begin with.
    server->options.protocolVersion = 4;
    server->options.reset();
    for (const Case& c : cases) {
        EXPECT_FALSE(server->options.*c.option) << c.line;
        EXPECT_EQ(command(c.line), Lines{"OK "}) << c.line;
        EXPECT_TRUE(server->options.*c.option) << c.line;
    }
    // These two switch flags of the server itself and not of its options, so they do not fit the
    // table.
    EXPECT_EQ(command("setShowCdrecord"), Lines{"OK "});
    EXPECT_EQ(command("setShowMkisofs"), Lines{"OK "});
    EXPECT_TRUE(server->showCdrecord && server->showMkisofs);

    // resetOptions brings every option back, keeping the protocol version.
    EXPECT_EQ(command("resetOptions"), Lines{"OK "});
    for (const Case& c : cases) EXPECT_FALSE(server->options.*c.option) << c.line;
    EXPECT_EQ(server->options.protocolVersion, 4);
}

TEST_F(CommandsTest, NumberOptionsAreCheckedAndBounded) {
    Config& config = test.context.config();
    // The limits act in two ways: six copies are refused because the maximum is 5, whereas speed
    // 99 is accepted and lowered to 8. The order of the cases matters, as the checks after the
    // loop see the last accepted value of each option.
    test.settings.field(config.maxCopies, 5).field(config.maxSpeed, 8);
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies 6", "ERR missing or invalid argument"},
        {"setCopies many", "ERR missing or invalid argument"},
        {"setCopies", "ERR missing or invalid argument"},
        {"setCopies 99999999999", "ERR missing or invalid argument"},
        {"setCopies 5", "OK "},
        {"setSpeed", "ERR missing or invalid argument"},
        {"setSpeed fast", "ERR missing or invalid argument"},
        {"setSpeed 99", "OK "},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.line), Lines{c.reply}) << c.line;
    EXPECT_EQ(server->options.copies, 5);
    EXPECT_EQ(server->options.speed, 8);
    // A speed below the limit is kept as given.
    EXPECT_EQ(command("setSpeed 4"), Lines{"OK "});
    EXPECT_EQ(server->options.speed, 4);
}

TEST_F(CommandsTest, TextOptionsGiveTheirUsageAndAreCutTo32Characters) {
    struct Case {
        const char* command;
        const char* usage;
        String ConnectionOptions::*option;
    };
    const Case cases[] = {
        {"setAcceptKey", "ERR setAcceptKey <key>", &ConnectionOptions::acceptKey},
        {"setVolumeID", "ERR setVolumeID <ID>", &ConnectionOptions::volumeID},
        {"setWriteProtection", "ERR setWriteProtection <key>",
         &ConnectionOptions::writeProtectionKey},
    };
    std::string forty(40, 'v');
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.command), Lines{c.usage});
        // Exactly one word is accepted: none and two both give the usage line.
        EXPECT_EQ(command(std::string(c.command) + " a b"), Lines{c.usage});
        EXPECT_EQ(command(std::string(c.command) + " " + forty), Lines{"OK "});
        // The cut is silent: the reply is "OK " although 8 of the 40 characters are dropped.
        EXPECT_STREQ((server->options.*c.option).cStr(), forty.substr(0, 32).c_str());
    }
    EXPECT_EQ(command("setWaitForEmptyCD"), Lines{"OK "});
    EXPECT_TRUE(server->options.waitForEmptyCD);
    // The loop left 32 letters in acceptKey, so the empty text shows that setWaitForEmptyCD clears
    // the key.
    EXPECT_STREQ(server->options.acceptKey.cStr(), "");

    EXPECT_EQ(command("setProjectInfo a b c"),
              Lines{"ERR setProjectInfo <from> <to> <label> <contents>"});
    EXPECT_EQ(command("setProjectInfo Ann Bob Label Photos"), Lines{"OK "});
    EXPECT_STREQ(server->options.projectFrom.cStr(), "Ann");
    EXPECT_STREQ(server->options.projectContents.cStr(), "Photos");
}

TEST_F(CommandsTest, BootImageLosesLeadingSlashesAndMayNotClimb) {
    EXPECT_EQ(command("setBootImage"), Lines{"ERR setBootImage <filename>"});
    EXPECT_EQ(command("setBootImage boot/../../x"), Lines{"ERR file name contains /../"});
    // A refused name must leave the option as it was, here still empty.
    EXPECT_STREQ(server->options.bootImage.cStr(), "");
    EXPECT_EQ(command("setBootImage //boot/image.img"), Lines{"OK "});
    EXPECT_STREQ(server->options.bootImage.cStr(), "boot/image.img");
}

TEST_F(CommandsTest, MediumOtherThanCDMustBeWritable) {
    Config& config = test.context.config();
    // The one writer has a value for DVD+R DL and for no other medium, so DVD-R must be refused
    // and DVD+R DL accepted.
    WriterRecord writer;  // no media an earlier test gave the writer
    writer.DVDplusR_DL = 2;
    test.settings.field(config.writerCount, 1).field(config.writers[0], writer);
    setBoolean("DVDSupport", true);
    // The medium "DVD+R%20DL" needs the percent form of arguments, which starts with version 4.
    server->options.protocolVersion = 4;

    EXPECT_EQ(command("setMedium"),
              Lines{"ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"});
    EXPECT_EQ(command("setMedium CD-RW"), Lines{"OK "});
    EXPECT_STREQ(server->options.medium.cStr(), "CD-RW");
    EXPECT_EQ(command("setMedium DVD-R"), Lines{"ERR No DVD-R writer available!"});
    // After the refusal the medium chosen before is still in force.
    EXPECT_STREQ(server->options.medium.cStr(), "CD-RW");
    EXPECT_EQ(command("setMedium DVD+R%20DL"), Lines{"OK "});
    // The decoded space is stored as an underscore.
    EXPECT_STREQ(server->options.medium.cStr(), "DVD+R_DL");
}

// A job reads the settings of its start for its whole run: a reload in the middle (here a
// published change) reaches the next job, not this one.
TEST_F(CommandsTest, AJobKeepsTheSettingsOfItsStart) {
    setInteger("waitForCD", 3);
    {
        JobOutcome job(*server, ServerCounters::burn);
        // Built after the job, so the job has already taken its settings. While reload lives the
        // server sees 7 and the job still 3; its destructor puts the old value back at the end of
        // the block.
        ScopedSettings reload(test.context.config());
        reload.set("waitForCD", 7).set("ejectOnReservation", false);
        EXPECT_EQ(job.settings()->number("waitForCD"), 3);
        EXPECT_EQ(server->settings()->number("waitForCD"), 7);
        server->lastFinalOk = true;
    }
    EXPECT_EQ(server->settings()->number("waitForCD"), 3) << "the change was put back";
    {
        // The opposite order: the change is made before the job starts, so the job must see 7.
        ScopedSettings reload(test.context.config());
        reload.set("waitForCD", 7);
        JobOutcome job(*server, ServerCounters::burn);
        EXPECT_EQ(job.settings()->number("waitForCD"), 7);
        server->lastFinalOk = true;
    }
}

TEST_F(CommandsTest, VerifyAndOverburnFollowTheSettings) {
    setInteger("verify", 0);
    EXPECT_EQ(command("setVerify"), Lines{"ERR not supported"});
    EXPECT_FALSE(server->options.verify);
    setInteger("verify", 2);
    EXPECT_EQ(command("setVerify"), Lines{"OK "});
    EXPECT_TRUE(server->options.verify);

    setBoolean("overburnSupport", false);
    // Unlike setVerify, which is refused while verify is 0, setOverburn answers "OK " even where
    // overburning is not supported. The reply does not tell the client, so the test has to look at
    // the option itself.
    EXPECT_EQ(command("setOverburn"), Lines{"OK "});
    EXPECT_FALSE(server->options.overburn);
    setBoolean("overburnSupport", true);
    EXPECT_EQ(command("setOverburn"), Lines{"OK "});
    EXPECT_TRUE(server->options.overburn);
}

// ---------------------------------------------------------------------------------------------
// Client description and anonymous use

TEST_F(CommandsTest, UserBuildsTheIdOfAnAnonymousClientOnce) {
    EXPECT_EQ(command("system Linux 6.1"), Lines{"OK "});
    EXPECT_EQ(command("user noID bob"), Lines{"OK "});
    // The key word "noID" stands for no key: it is stored as "unknown" and left out of the id,
    // which is then the system name and the user name. With a real key all three parts are joined,
    // as in "Mac-K7-carol" below.
    EXPECT_STREQ(server->clientUserKey.cStr(), "unknown");
    EXPECT_STREQ(server->userId.cStr(), "Linux-bob");
    // Once known, the id stays, though the client texts change.
    EXPECT_EQ(command("user K7 carol"), Lines{"OK "});
    EXPECT_STREQ(server->clientUserName.cStr(), "carol");
    EXPECT_STREQ(server->userId.cStr(), "Linux-bob");
    EXPECT_EQ(command("client whatever 1 2"), Lines{"OK "});
    EXPECT_EQ(command("vm x"), Lines{"OK "});

    // The id of a connection does not change once built, so a second id needs a new connection.
    // The framework's own TearDown later closes this second one.
    TearDown();
    SetUp();
    EXPECT_EQ(command("system Mac"), Lines{"OK "});
    EXPECT_EQ(command("user K7 carol"), Lines{"OK "});
    EXPECT_STREQ(server->userId.cStr(), "Mac-K7-carol");
    // "system Mac" has no second word, and the version falls back to "unknown".
    EXPECT_STREQ(server->systemVersion.cStr(), "unknown");
}

TEST_F(CommandsTest, WithoutAnonymousUseOnlyTheIntroductionPasses) {
    setBoolean("anonymousUse", false);
    // The refusal comes before the command is looked up: an empty line and the unknown "nosuch"
    // get the same answer as a real command.
    for (const char* line : {"noop", "setSpeed 4", "list /", "listWriters", "", "nosuch"}) {
        EXPECT_EQ(command(line), Lines{"ERR Anonymous use is not permitted."}) << line;
    }
    for (const char* line : {"client x", "system Linux", "user k n", "vm", "setProtocol 4"}) {
        EXPECT_EQ(command(line), Lines{"OK "}) << line;
    }
    // login gets past the refusal too: the complaint is about its missing arguments.
    EXPECT_EQ(command("login"), Lines{"ERR error in command"});
    loginAs("alice");
    EXPECT_EQ(command("noop"), Lines{"OK "});
}

TEST_F(CommandsTest, LoginCommandsCheckTheirArgumentsAndUseTheAccountsFile) {
    std::string accountsPath = env->configDir + "/accounts-login";
    // A record is name, hash and address with ":" between them. It is written before the Accounts
    // object is made from the path. The file has a name of its own because the directory is shared
    // by the whole run.
    writeFile(accountsPath, std::string("bob:") + hashAccountPassword("pw").cStr() + ":b@x\n");
    test.context.replaceAccounts(std::unique_ptr<Accounts>(new Accounts(accountsPath.c_str())));
    server->options.protocolVersion = 4;
    EXPECT_EQ(command("login bob"), Lines{"ERR error in command"});
    EXPECT_EQ(command("newAccount bob"), Lines{"ERR error in command"});
    // The arguments are checked before the login: without a password the reply is "error in
    // command", with one it is "Not logged in."
    EXPECT_EQ(command("changePassword"), Lines{"ERR error in command"});
    EXPECT_EQ(command("changePassword new"), Lines{"ERR Not logged in."});
    EXPECT_EQ(command("login bob wrong"), Lines{"ERR Invalid password."});
    EXPECT_FALSE(server->isLoggedIn());
    EXPECT_EQ(command("login bob pw"), Lines{"OK LOGIN completed"});
    EXPECT_STREQ(server->userId.cStr(), "bob");
    EXPECT_EQ(command("changePassword new"), Lines{"OK "});
    // The new password is stored salted (so no fixed text to compare with), the address kept.
    std::string line = readFile(accountsPath);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The "$" shows
    // that the new form of hash was written.
    ASSERT_EQ(line.rfind("bob:$", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 5), ":b@x\n");
    // "bob:" takes 4 characters and ":b@x" with its newline 5, so the hash starts at 4 and is the
    // line's length less 9.
    EXPECT_TRUE(accountPasswordMatches("new", line.substr(4, line.size() - 9).c_str())) << line;
    EXPECT_EQ(command("login bob new"), Lines{"OK LOGIN completed"});
}

// ---------------------------------------------------------------------------------------------
// Projects

TEST_F(CommandsTest, ProjectRecordingStoresStructureCommandsUntilList) {
    EXPECT_EQ(command("saveProject p1"), Lines{"ERR Not logged in."});
    loginAs("alice");
    EXPECT_EQ(command("saveProject"), Lines{"ERR error in command"});
    EXPECT_EQ(command("saveProject ../p1"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(command("saveProject trip/p1"), Lines{"OK "});
    // An open projectFile is what marks a recording in progress; the list command below sets it
    // back to null.
    ASSERT_NE(server->projectFile, nullptr);

    // While recording, structure commands are answered with "OK " and their lines go to the file
    // as sent, so "ADD" keeps its capitals. setSpeed runs as usual and does not appear in the
    // file.
    EXPECT_EQ(command("mkdir a 755 0"), Lines{"OK "});
    EXPECT_EQ(command("ADD x/y.txt"), Lines{"OK "});
    EXPECT_EQ(command("type audio"), Lines{"OK "});
    // Other commands run normally and keep the recording going.
    EXPECT_EQ(command("setSpeed 2"), Lines{"OK "});
    // The list itself fails, yet it ends the recording. After that "type" is an unknown command
    // again.
    EXPECT_EQ(command("list nowhere"), Lines{"ERR not a directory"});
    EXPECT_EQ(server->projectFile, nullptr);
    EXPECT_EQ(command("type x"), Lines{"ERR unknown command"});

    std::string path = env->projectsDir + "/alice/trip/p1";
    EXPECT_EQ(readFile(path), "mkdir a 755 0\nADD x/y.txt\ntype audio\n");

    EXPECT_EQ(command("loadProject trip/p1"),
              (Lines{"HINT mkdir a 755 0", "HINT ADD x/y.txt", "HINT type audio", "OK "}));
    // Loading a project ends a recording that is still going on.
    EXPECT_EQ(command("saveProject trip/p2"), Lines{"OK "});
    // p2 was opened but nothing was recorded, so loading it sends no HINT lines.
    EXPECT_EQ(command("loadProject trip/p2"), Lines{"OK "});
    EXPECT_EQ(server->projectFile, nullptr);
    EXPECT_EQ(command("loadProject trip/none"),
              Lines{"ERR Cannot open " + env->projectsDir + "/alice/trip/none"});
}

TEST_F(CommandsTest, ProjectFilesStayInTheUsersOwnDirectory) {
    // An id with "/" in it (an anonymous client's, built from its own words) is one component.
    loginAs("../alice");
    EXPECT_EQ(command("saveProject p"), Lines{"OK "});
    // Ends the recording, so that the file is finished before the directories are looked at.
    EXPECT_EQ(command("list x"), Lines{"ERR not a directory"});
    struct stat info;
    // The "/" of the id became "_", which gives one directory below projectsDir. Used as it
    // stands, "../alice" would have led to alice beside projectsDir, and the next line checks that
    // no file is there.
    EXPECT_EQ(stat((env->projectsDir + "/.._alice/p").c_str(), &info), 0);
    EXPECT_NE(stat((env->root + "/alice/p").c_str(), &info), 0);
}

TEST_F(CommandsTest, ListProjectsShowsEncodedNamesCountsAndTimes) {
    loginAs("dora");
    std::string dir = env->projectsDir + "/dora";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // the environment outlives a single test
    EXPECT_EQ(command("listProjects"),
              Lines{"ERR Cannot open the directory " + env->projectsDir + "/dora"});
    mkdir(dir.c_str(), 0700);
    writeFile(dir + "/my project", "mkdir a 755 0\n");
    // Access and modification time both get a fixed value, so the last number of the HINT line is
    // known in advance.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dir + "/my project").c_str(), times, 0);
    EXPECT_EQ(command("listProjects x"), Lines{"ERR error in command"});
    // The space in the file name is sent as "%20", and the recorded mkdir adds nothing to the
    // three counts.
    EXPECT_EQ(command("listProjects"), (Lines{"HINT my%20project 0 0 0 1000000000", "OK "}));
}

// ---------------------------------------------------------------------------------------------
// Export tree

class ExportTreeTest : public CommandsTest {
protected:
    void SetUp() override {
        // Must come first: env and the server used below are set there.
        CommandsTest::SetUp();
        top = env->exportDir + "/tree";
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
        mkdir(top.c_str(), 0755);
        mkdir((top + "/docs").c_str(), 0755);
        writeFile(top + "/docs/one", "x");
        // One byte more than 1 KB, to show that sizes are rounded up to whole kilobytes.
        writeFile(top + "/docs/two", std::string(1025, 'y'));
        writeFile(top + "/docs/empty", "");
        server->options.protocolVersion = 4;
    }

    std::string top;
};

TEST_F(ExportTreeTest, StatCountsTheFilesAndKilobytesOfATree) {
    struct stat info;
    // The size of a directory depends on the file system, so the expected reply takes it from
    // stat. The tree number is the file count, a 1 and the kilobytes in nine digits: 3 files of 1,
    // 2 and 0 KB give "3", "1" and "000000003".
    stat((top + "/docs").c_str(), &info);
    EXPECT_EQ(command("stat tree/docs/"),
              (Lines{"HINT d " + std::to_string(info.st_size) + " treeSizeKB 31000000003", "OK "}));
    EXPECT_EQ(command("stat tree/docs/two"), (Lines{"HINT f 1025", "OK "}));
    EXPECT_EQ(command("stat tree/none"), Lines{"ERR does not exist"});
    EXPECT_EQ(command("stat tree/../tree"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(command("stat"), Lines{"ERR error in command"});
}

TEST_F(ExportTreeTest, TreeWalkStopsAtTenLevelsAndNeverFollowsLinks) {
    std::string dir = top + "/deep";
    // Twelve levels are made so that the last two lie beyond the limit. Files of levels 1 to 10
    // count 10 files and 10 KB, and the link adds one entry of 1 KB, hence 11 and 11 in
    // "111000000011". Following the link would add the 10 KB of the file outside.
    for (int level = 1; level <= 12; level++) {
        mkdir(dir.c_str(), 0755);
        writeFile(dir + "/f", "z");  // one file of 1 KB on every level
        dir += "/d";
    }
    // A link to a big tree outside counts as one entry of its own size, never its contents.
    std::string outside = env->root + "/outside";
    mkdir(outside.c_str(), 0755);
    writeFile(outside + "/big", std::string(10240, 'b'));
    symlink(outside.c_str(), (top + "/deep/link").c_str());
    Lines lines = command("stat tree/deep");
    // Stops the test here if a line is missing, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" treeSizeKB 111000000011"), std::string::npos) << lines[0];
}

TEST_F(ExportTreeTest, ListSendsTypeSizeEncodedNameAndAudioTime) {
    writeFile(top + "/a song.wav", wavFile(352800));  // two seconds of CD audio
    writeFile(top + "/broken.wav", "not a wav at all, too short");
    Lines lines = command("list /tree/");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK list done");
    lines.pop_back();
    // Directory entries come in no fixed order, so the HINT lines are sorted before the
    // comparison. The final OK line is taken off first to keep it out of the sort.
    std::sort(lines.begin(), lines.end());
    struct stat info;
    stat((top + "/docs").c_str(), &info);
    // 352800 bytes of sound at 176400 per second are 2 seconds, and the header makes the file
    // 352844 bytes long. The broken file is listed all the same, just without a time.
    EXPECT_EQ(lines, (Lines{"HINT d " + std::to_string(info.st_size) + " docs",
                            "HINT f 27 broken.wav", "HINT f 352844 a%20song.wav WAV 2"}));
    EXPECT_EQ(command("list tree/docs/one"), Lines{"ERR not a directory"});
    EXPECT_EQ(command("list ../"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(command("list"), Lines{"ERR error in command"});
}

TEST_F(ExportTreeTest, PathsThroughLinksOutOfTheTreeAreRefused) {
    std::string outside = env->root + "/secret";
    mkdir(outside.c_str(), 0755);
    writeFile(outside + "/key", "k");
    // The name lies inside the tree but its target does not, so the path has no ".." in it and
    // must be refused because of where it leads.
    symlink(outside.c_str(), (top + "/escape").c_str());
    EXPECT_EQ(command("list tree/escape"), Lines{"ERR not a directory"});
    EXPECT_EQ(command("stat tree/escape/key"), Lines{"ERR does not exist"});
    // The link itself is listed as an entry, without following it.
    Lines lines = command("list tree");
    // The size of a symbolic link is the length of the path it holds, hence outside.size().
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "HINT f " + std::to_string(outside.size()) + " escape") != lines.end());
    // A link that stays inside the tree works, and is listed as what it names.
    symlink("docs", (top + "/inside").c_str());
    // The target is relative, so it is resolved from the link's own directory and stays in the
    // tree.
    EXPECT_EQ(command("stat tree/inside/one"), (Lines{"HINT f 1", "OK "}));
    struct stat info;
    stat((top + "/docs").c_str(), &info);
    lines = command("list tree");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "HINT d " + std::to_string(info.st_size) + " inside") != lines.end());
}

TEST(AudioListingText, ReadsThePlayingTimeOfMp3OggAndWav) {
    TestContext test;
    CommandsEnvironment& env = CommandsEnvironment::get(test.context.config());
    std::string dir = env.root + "/audio";
    mkdir(dir.c_str(), 0755);
    // MPEG-1 layer 3 at 128 kbit/s (16000 bytes per second) after an ID3-like prefix with a
    // false sync byte; 48000 bytes in all: 3 seconds.
    std::string mp3 = "ID3\xFF\x10" + std::string("\xFF\xFB\x90\x00", 4);
    // Zero bytes fill the file to 48000, prefix included, because the time expected below is the
    // file size divided by the bit rate.
    mp3 += std::string(48000 - mp3.size(), '\0');
    writeFile(dir + "/a.MP3", mp3);
    // Identification header at 44100 Hz, then a last page with granule 441000: 10 seconds.
    std::string ogg = "OggS" + std::string(1, '\0') + std::string(1, '\x02') + std::string(8, '\0');
    // The page header before this ends after its position field, so the "vorbis" mark comes sooner
    // than in a real stream. Behind the mark stand a version of 0, two channels and the sample
    // rate.
    ogg += "\x01vorbis" + little(0, 4) + std::string(1, '\x02') + little(44100, 4);
    ogg += std::string(100, 'p') + "OggS" + std::string(1, '\0') + std::string(1, '\x04');
    // The position is a 64-bit number, written as its low half and a high half of 0.
    ogg += little(441000, 4) + little(0, 4) + std::string(20, 'q');
    writeFile(dir + "/b.ogg", ogg);
    writeFile(dir + "/c.WAV", wavFile(176400 * 5));
    writeFile(dir + "/d.mp3", "no frame here");
    // Valid WAV bytes under another ending: the listing goes by the name and must give no time.
    writeFile(dir + "/e.txt", wavFile(176400));

    struct Case {
        const char* name;
        const char* text;
    };
    // Endings count in either case. A file without a frame and one that does not exist both give
    // an empty text and no error.
    const Case cases[] = {{"a.MP3", " MP3 3"}, {"b.ogg", " OGG 10"}, {"c.WAV", " WAV 5"},
                          {"d.mp3", ""},       {"e.txt", ""},        {"missing.wav", ""}};
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        EXPECT_STREQ(audioListingText(path.c_str(), c.name).cStr(), c.text) << c.name;
    }
}

TEST(ClientPath, RefusesOnlyWholeDotDotComponents) {
    for (const char* name : {"..", "../a", "a/..", "a/../b", "/..", "a//../b"}) {
        try {
            checkClientPath(name);
            ADD_FAILURE() << name << " accepted";
        } catch (Exception* e) {
            // The exception is thrown as a pointer, so the catcher has to delete it; the guard
            // does so even if a later statement leaves the block.
            std::unique_ptr<Exception> guard(e);
            EXPECT_STREQ(e->getMessage(), "file name contains /../") << name;
        }
    }
    // Dots that are only part of a component pass. There is no catch here: an exception would fail
    // the test.
    for (const char* name : {"a..b", "...", "..a/b", "a/b..", ".", "/", ""}) checkClientPath(name);
}

// ---------------------------------------------------------------------------------------------
// Jobs and writers

TEST_F(CommandsTest, JobCommandsMakeTheirChecksBeforeTheJob) {
    setBoolean("copySupport", false);
    setBoolean("importImageSupport", false);
    EXPECT_EQ(command("burnSession"), Lines{"ERR no open session"});
    EXPECT_EQ(command("createImage"), Lines{"ERR no open session"});
    // The job commands are found in any case too, and a word near one is still unknown.
    EXPECT_EQ(command("BURNSESSION"), Lines{"ERR no open session"});
    EXPECT_EQ(command("createimage"), Lines{"ERR no open session"});
    EXPECT_EQ(command("createImages"), Lines{"ERR unknown command"});
    EXPECT_EQ(command("burnCopy"), Lines{"ERR not supported"});
    // With import support off the reply is "error in command"; once it is on, the same line gets
    // as far as the missing session.
    EXPECT_EQ(command("readImage"), Lines{"ERR error in command"});
    setBoolean("importImageSupport", true);
    EXPECT_EQ(command("readImage"), Lines{"ERR no open session"});
    setBoolean("copySupport", true);
    // burnCopy needs both copySupport and a writer with a CD. The last check turns off only the
    // second, and the command is refused again.
    test.settings.field(test.context.config().writerHasCD, true);
    // Past its checks the command reaches its job (which fails here: no writer).
    EXPECT_NE(command("burnCopy"), Lines{"ERR not supported"});
    test.settings.field(test.context.config().writerHasCD, false);
    EXPECT_EQ(command("burnCopy"), Lines{"ERR not supported"});
}

TEST(BlankMode, FirstOfAllFastSessionWinsElseHelp) {
    struct Case {
        const char* line;
        const char* mode;
    };
    // Precedence goes by the word and not by its place in the line: "session all" gives "all".
    // Only whole words count, so "fastest" falls through to "help".
    const Case cases[] = {{"blank fast", "fast"},        {"blank", "help"},
                          {"blank session all", "all"},  {"blank session", "session"},
                          {"blank fastest", "help"},     {"blank x fast y", "fast"},
                          {"blank fast session", "fast"}};
    for (const Case& c : cases) EXPECT_STREQ(blankModeOf(c.line), c.mode) << c.line;
}

TEST_F(CommandsTest, ListWritersSendsLabelsCutTo27Characters) {
    Config& config = test.context.config();
    WriterRecord first, second;
    first.no = 1;
    first.inquiry.assign("PLEXTOR CD-R PX-W1234 1.0");  // label of 27 characters
    second.no = 12;
    // The number and a space are part of the 27 characters: "12 " takes 3, which leaves 24 for the
    // inquiry text and cuts it after "WR".
    second.inquiry.assign("VERYLONGVENDOR DVD-RW WRITER 2.00");
    test.settings.field(config.writers[0], first).field(config.writers[1], second);
    test.settings.field(config.writerCount, 2);
    EXPECT_EQ(command("listWriters"), (Lines{"HINT 1 PLEXTOR CD-R PX-W1234 1.0",
                                             "HINT 12 VERYLONGVENDOR DVD-RW WR", "OK "}));
    server->options.protocolVersion = 4;
    // The client sends back the label as it was listed, cut and with its spaces escaped, so
    // setWriter has to accept the shortened form.
    EXPECT_EQ(command("setWriter 12%20VERYLONGVENDOR%20DVD-RW%20WR"), Lines{"OK "});
    EXPECT_STREQ(server->options.writer.cStr(), "12 VERYLONGVENDOR DVD-RW WR");
}

}  // namespace
