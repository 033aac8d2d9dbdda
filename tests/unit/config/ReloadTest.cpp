// Tests of the reload and its environment checks: the recursive permission and owner checks,
// the configuration files' access check, the MIME table, the order and texts of the stage B
// checks, the error levels a reload clears or keeps, the tolerance of stage A, the preparation of
// devices through the root gate, and the reload deferred while a connection is open.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <utility>

#include "config/EnvironmentChecks.h"
#include "config/FileAccess.h"
#include "config/MimeTable.h"
#include "config/SystemUsers.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Directory of the running test program: the simulated tools and the root gate are beside it.
std::string programDir() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    // A failed or empty result falls back to the current directory.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    // Cuts at the last slash and drops it: "/build/unit/tests" becomes "/build/unit".
    return text.substr(0, text.rfind('/'));
}

bool installed(const char* program) {
    return access(program, X_OK) == 0;
}

}  // namespace

// ---- canReadWrite and isOwnedBy ------------------------------------------------------------

class FileAccessTest : public ConfigFixture {
protected:
    // Creates a file or directory below the test's root and returns its full path. Parents are not
    // created, so a caller makes "top" before "top/sub".
    std::string make(const std::string& relative, mode_t mode, bool directory = false) {
        std::string path = root + "/" + relative;
        if (directory)
            mkdir(path.c_str(), mode);
        else
            writeFile(path, "x");
        // mkdir filters its mode through the umask and writeFile takes no mode at all; this call
        // sets exactly the bits asked for.
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(FileAccessTest, ReadWriteByThePermissionClassThatApplies) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const int user = 4000, group = 4100;
    std::string file = make("file", 0600);
    struct Case {
        uid_t owner;
        gid_t fileGroup;
        mode_t mode;
        int result;
    };
    // Just one class counts, the first that fits, even when a later one would allow more. With
    // owner 4000 and mode 0066 the owner bits are empty, so the result is -1 although group and
    // others may read and write. In the same way group 4100 with mode 0606 fails on its empty
    // group bits.
    const Case cases[] = {
        {4000, 0, 0600, 0}, {4000, 0, 0400, -1}, {4000, 4100, 0066, -1},  // owner bits only
        {1, 4100, 0060, 0}, {1, 4100, 0040, -1}, {1, 4100, 0606, -1},     // group bits
        {1, 1, 0006, 0},    {1, 1, 0660, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.fileGroup) + " " +
                     std::to_string(c.mode));
        ASSERT_EQ(chown(file.c_str(), c.owner, c.fileGroup), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // The answer must come from the user and group passed in, not from the rights of the
        // process: the test runs as root, which could open the file in every row.
        EXPECT_EQ(canReadWrite(file.c_str(), user, group, 0), c.result);
    }
    EXPECT_EQ(canReadWrite((root + "/missing").c_str(), user, group, 0), -1);
}

TEST_F(FileAccessTest, ReadWriteLooksBelowADirectoryToTheDepthGiven) {
    int me = static_cast<int>(geteuid());
    int myGroup = static_cast<int>(getegid());
    std::string top = make("top", 0700, true);
    make("top/sub", 0700, true);
    std::string deep = make("top/sub/deep", 0400);
    // The depth counts levels below the start. "deep" lies two levels down and has no write bit,
    // so depth 1 ends at "sub" and finds nothing wrong, while depth 2 reaches the file and fails.
    EXPECT_EQ(canReadWrite(top.c_str(), me, myGroup, 1), 0);
    EXPECT_EQ(canReadWrite(top.c_str(), me, myGroup, 2), -1);
    EXPECT_EQ(canReadWrite(top.c_str(), me, myGroup, 1024), -1);
    chmod(deep.c_str(), 0600);
    EXPECT_EQ(canReadWrite(top.c_str(), me, myGroup, 1024), 0);
    // Links back up the tree are followed once, not for ever.
    for (const char* name : {"top/sub/up1", "top/sub/up2", "top/sub/up3"})
        ASSERT_EQ(symlink(top.c_str(), (root + "/" + name).c_str()), 0);
    // A walk that did not remember where it had been would have three more ways to go at each pass
    // through "sub", and at this depth it would not end in any useful time.
    EXPECT_EQ(canReadWrite(top.c_str(), me, myGroup, 1024), 0);
}

TEST_F(FileAccessTest, OwnershipOfTheWholeTreeWithoutFollowingDeepLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const uid_t user = 4000;
    std::string top = make("spool", 0700, true);
    std::string session = make("spool/session", 0700, true);
    std::string file = make("spool/session/file", 0600);
    std::string foreign = make("foreign", 0600);  // stays root's
    // The whole tree goes to user 4000 while "foreign" stays outside it with root as its owner, so
    // it can affect the result only through a link.
    for (const std::string& path : {top, session, file}) ASSERT_EQ(chown(path.c_str(), user, 0), 0);
    EXPECT_EQ(isOwnedBy(top.c_str(), user, 0), 0);

    // A link of the user's two levels down is examined itself, not the root file it names.
    std::string link = root + "/spool/session/link";
    ASSERT_EQ(symlink(foreign.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and give "foreign" away,
    // and then the checks below could no longer tell a followed link from an examined one.
    ASSERT_EQ(lchown(link.c_str(), user, 0), 0);
    EXPECT_EQ(isOwnedBy(top.c_str(), user, 0), 0);
    // At the first level a link is followed.
    std::string firstLevel = root + "/spool/toplink";
    ASSERT_EQ(symlink(foreign.c_str(), firstLevel.c_str()), 0);
    ASSERT_EQ(lchown(firstLevel.c_str(), user, 0), 0);
    EXPECT_EQ(isOwnedBy(top.c_str(), user, 0), -1);
    // The link has to go first, or the next -1 could still come from it and not from the file
    // given back to root.
    unlink(firstLevel.c_str());

    // One foreign entry two levels down is enough to fail the whole tree.
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    EXPECT_EQ(isOwnedBy(top.c_str(), user, 0), -1);
    EXPECT_EQ(isOwnedBy((root + "/missing").c_str(), user, 0), -1);
}

TEST_F(FileAccessTest, ConfigurationFilesMustBeReadAndWritableByTheServersUser) {
    Config& config = loadWith("");
    std::string file = make("accounts", 0600);
    const char* configuredUser = config.userName;
    // An empty text from thrownText means that nothing was thrown: the file has mode 0600 and
    // belongs to the user who runs the test.
    EXPECT_EQ(thrownText([&] { config.checkFileAccess("accounts", file.c_str()); }), "");
    // A plain return and not a skip, since the check above has already counted for every user.
    if (geteuid() != 0) return;
    config.userId = 4000;  // the file stays root's
    config.userName = "tukserve";
    std::string help;
    std::string text;
    // Caught by hand because the help is needed as well as the message. The exception is thrown as
    // a pointer, so the handler owns it and the unique_ptr deletes it.
    try {
        config.checkFileAccess("accounts", file.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        text = e->getMessage();
        help = e->getHelp();
    }
    config.userName = configuredUser;
    EXPECT_EQ(text, "The user \"tukserve\" cannot read and/or write the accounts \"" + file + "\"");
    EXPECT_EQ(help, "Try\n<ul>\n<li>run<br>[chown tukserve " + file + "]</li></ul>");
}

// ---- user and group lookups ---------------------------------------------------------------

TEST(SystemUsersLookup, NamesAndNumbersFromThePasswdAndGroupFiles) {
    EXPECT_EQ(SystemUsers::userId("root"), 0);
    EXPECT_EQ(SystemUsers::groupId("root"), 0);
    EXPECT_STREQ(SystemUsers::userName(0).cStr(), "root");
    EXPECT_STREQ(SystemUsers::groupName(0).cStr(), "root");
    // A number nobody has is given back as its text; an unknown name is an error.
    EXPECT_STREQ(SystemUsers::userName(987654).cStr(), "987654");
    EXPECT_STREQ(SystemUsers::groupName(987654).cStr(), "987654");
    EXPECT_EQ(thrownText([] { SystemUsers::userId("no-such-user-here"); }),
              "Unknown user: no-such-user-here");
    EXPECT_EQ(thrownText([] { SystemUsers::groupId("no-such-group-here"); }),
              "Unknown group: no-such-group-here");
    // Only whole names match: a prefix of "root" is no user.
    EXPECT_EQ(thrownText([] { SystemUsers::userId("roo"); }), "Unknown user: roo");
}

// ---- MIME table ----------------------------------------------------------------------------

TEST(MimeTable, ExtensionStandsAloneAfterABlankOrTab) {
    // The extensions end in different ways: "html" at a blank, "htm" at a line feed, "tar" at a
    // carriage return and "gz" at the end of the text. All of these have to count as an end.
    const char* table =
        "# comment html\n"
        "text/html\t\thtml htm\n"
        "application/x-tar tar\r\n"
        "image/png png\n"
        "text/x-c c cc\n"
        "application/gzip gz";
    struct Case {
        const char* name;
        const char* type;
    };
    // Several rows depend on the character after a match. For "page.htm" the "htm" in "comment
    // html" is followed by "l", and for "main.c" the "c" of "comment" is followed by "o". If
    // either were taken, the result would be "#", the first word of that line. "a.b.cc" shows that
    // the extension starts after the last dot.
    const Case cases[] = {
        {"index.html", "#"},  // the comment line names it first: the table is taken as it is
        {"page.htm", "text/html"},
        {"archive.tar", "application/x-tar"},
        {"logo.png", "image/png"},
        {"a.b.cc", "text/x-c"},
        {"main.c", "text/x-c"},
        {"file.gz", "application/gzip"},  // at the very end of the text
        {"file.PNG", "application/octet-stream"},
        {"file.ng", "application/octet-stream"},  // only part of "png"
        {"file.", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(mimeTypeIn(table, c.name).cStr(), c.type);
    }
    EXPECT_STREQ(mimeTypeIn("", "a.html").cStr(), "application/octet-stream");
    // The search starts at the second character: an extension at the very start is no match.
    EXPECT_STREQ(mimeTypeIn("png image/png\n", "a.png").cStr(), "application/octet-stream");
}

// ---- reload --------------------------------------------------------------------------------

// A tree in which every check of the reload passes: the simulated writers, the real image
// builder and sound converter, the root gate as built.
class ReloadTest : public ConfigFixture {
protected:
    void SetUp() override {
        // Has to run first, because the paths below are built from the root and etc directories of
        // the base fixture.
        ConfigFixture::SetUp();
        bin = programDir();
        for (const char* dir : {"/log", "/spool", "/projects", "/bin", "/tools"})
            mkdir((root + dir).c_str(), 0755);
        // The environment belongs to the whole test process, so the old value is set aside here
        // and TearDown puts it back. The new value points into this test's own tree, which keeps
        // tests from sharing state through it.
        const char* state = getenv("SIMDRIVE_STATE");
        if (state) savedState = state;
        setenv("SIMDRIVE_STATE", (root + "/sim").c_str(), 1);
        writeFile(etc + "/mime.types", "text/html html\n");
        // GoogleTest runs TearDown after a skip in SetUp too, so the changed environment variable
        // is restored in that case as well.
        if (!installed("/usr/bin/genisoimage") || !installed("/usr/bin/sox"))
            GTEST_SKIP() << "genisoimage and sox are needed";
    }

    void TearDown() override {
        // An empty saved text stands for a variable that was not set before the test.
        if (savedState.empty())
            unsetenv("SIMDRIVE_STATE");
        else
            setenv("SIMDRIVE_STATE", savedState.c_str(), 1);
        ConfigFixture::TearDown();
    }

    // The working configuration, with some settings changed or added.
    std::string workingLines(const std::map<std::string, std::string>& changes = {}) {
        std::map<std::string, std::string> settings = {
            {"simulation", "on"},
            {"verify", "0"},
            {"projectsDir", root + "/projects"},
            {"cdrecordSimulationPath", bin + "/cdrecord-dummy"},
            {"growisofsSimulationPath", bin + "/growisofs-dummy"},
            {"dvd+rw-formatSimulationPath", bin + "/dvd+rw-format-dummy"},
            {"dvd+rw-mediainfoPath", bin + "/dvd+rw-mediainfo-dummy"},
            {"dvd+rw-mediainfoSimulationPath", bin + "/dvd+rw-mediainfo-dummy"},
            {"mkisofsInternalPath", "/usr/bin/genisoimage"},
            {"mkisofsSimulationPath", "/usr/bin/genisoimage"},
            {"soxPath", "/usr/bin/sox"},
            {"rootGatePath", bin + "/VORodevUdir"},
        };
        // A change replaces the setting of the same name or adds a new one, so no name appears
        // twice in the text. {"simulation", "off"} leaves the single line "simulation = off", and
        // {"gracetime", "9"} adds a line.
        for (const auto& change : changes) settings[change.first] = change.second;
        std::string text;
        for (const auto& setting : settings) text += setting.first + " = " + setting.second + "\n";
        return text;
    }

    // Loads the working configuration with the changes and reloads it.
    Config& reloadWith(const std::map<std::string, std::string>& changes,
                       const char* rootText = nullptr) {
        // A test has to damage its files or directories before calling this, since the checks run
        // inside reload. The outcome is read from the returned Config, through its error level,
        // text and help.
        Config& config = loadWith(workingLines(changes), rootText);
        config.reload();
        return config;
    }

    std::string tool(const std::string& name, const std::string& content) {
        std::string path = root + "/bin/" + name;
        writeFile(path, content);
        // The execute bits are what let the checks run the script as a program.
        chmod(path.c_str(), 0755);
        return path;
    }

    // Directory of the simulated tools and the root gate, set in SetUp before workingLines builds
    // paths from it.
    std::string bin;
    std::string savedState;
};

TEST_F(ReloadTest, WorkingEnvironmentLeavesNoErrorAndTakesTheToolsFindings) {
    // The file says 9, so the 2 expected below cannot have come from it: the finding of the check
    // has to win over the configured value.
    Config& config = reloadWith({{"gracetime", "9"}});
    EXPECT_EQ(config.getErrorLevel(), 0) << config.getErrorText().cStr();
    EXPECT_STREQ(config.copyVersion(config.cdrecordVersion).cStr(), "Wodim 1.1.11");
    EXPECT_STREQ(config.copyVersion(config.growisofsVersion).cStr(), "7.1");
    // What the cdrecord check found is in effect and shown in the editor.
    EXPECT_EQ(config.getActiveInt("gracetime"), 2);
    EXPECT_TRUE(config.getActiveBoolean("cdrecordWantsTAO"));
    // The String from formatValue is owned by the caller; the unique_ptr frees it.
    std::unique_ptr<String> editor(
        ConfigItem::formatValue(config.findItem("gracetime")->getEditorValue()));
    EXPECT_STREQ(editor->cStr(), "2");
    EXPECT_STREQ(config.getMimeType("a.html").cStr(), "text/html");
}

TEST_F(ReloadTest, FirstFailingCheckBecomesTheErrorWithItsHelp) {
    // Both scripts print nothing but a version line, which is enough for the version checks to
    // turn the tool down.
    std::string old = tool("growisofs-old", "#!/bin/sh\necho '* growisofs by x, version 5.9,'\n");
    std::string rc = tool("ogg123-rc", "#!/bin/sh\necho 'ogg123 from vorbis-tools 1.0rc3'\n");
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        std::function<void()> breakIt;
        std::string text;
        std::string help;
    };
    // Damage comes in two ways: changes go into the configuration file, and breakIt removes
    // directories. Each case uses one and leaves the other empty.
    const Case cases[] = {
        // Several things are missing: the first in the order of the checks is reported.
        {"logDir",
         {},
         [&] {
             rmdir((root + "/log").c_str());
             rmdir((root + "/spool").c_str());
         },
         "logDir " + root + "/log does not exist",
         "/config/directories.html#logDir"},
        {"projectsDir",
         {},
         [&] { rmdir((root + "/projects").c_str()); },
         "projectsDir " + root + "/projects does not exist",
         "/config/directories.html#projectsDir"},
        {"spoolDir",
         {},
         [&] { rmdir((root + "/spool").c_str()); },
         "spoolDir " + root + "/spool does not exist",
         "/config/directories.html#store"},
        {"growisofs",
         {{"growisofsSimulationPath", old}},
         [] {},
         "growisofs 5.9 is too old",
         "/config/error/dvd+rw-tools.html"},
        {"mkisofs",
         {{"mkisofsSimulationPath", root + "/bin/none"}},
         [] {},
         "The tool mkisofs (" + root + "/bin/none) does not exist",
         "/config/tools.html#mkisofs"},
        {"ogg123",
         {{"oggDecoding", "on"}, {"ogg123Path", rc}},
         [] {},
         "ogg123 from vorbis-tools 1.0rc3 does not work with quillomat. Get 1.0!",
         "/config/error/ogg123.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the directories an earlier case removed. For those still there mkdir just
        // fails, and its result is ignored. This has to come before breakIt, or it would undo the
        // damage.
        for (const char* dir : {"/log", "/spool", "/projects"}) mkdir((root + dir).c_str(), 0755);
        c.breakIt();
        Config& config = reloadWith(c.changes);
        EXPECT_EQ(config.getErrorLevel(), Config::errorFatal);
        EXPECT_STREQ(config.getErrorText().cStr(), c.text.c_str());
        EXPECT_STREQ(config.getErrorHelp().cStr(), c.help.c_str());
    }
}

TEST_F(ReloadTest, ServerMustRunAsTheConfiguredUser) {
    if (geteuid() != 0) GTEST_SKIP() << "the test expects to run as root";
    // The process stays root while the configuration names nobody, and that mismatch is the error.
    // Only the user is set here, so the message still shows root as the group.
    Config& config = reloadWith({}, "user = nobody\n");
    EXPECT_STREQ(config.getErrorText().cStr(), "Cannot set user \"nobody\" and group \"root\"");
    EXPECT_STREQ(config.getErrorHelp().cStr(),
                 "Restart RIZedezuv as root by [/etc/init.d/RIZedezuv restart]");
}

TEST_F(ReloadTest, MissingRawDeviceIsReportedWithoutSimulation) {
    // exec hands the arguments and the exit status through unchanged, so the script answers just
    // as the simulated writer does. Quoting "$@" keeps arguments with blanks in one piece.
    std::string cdrecord =
        tool("cdrecord", "#!/bin/sh\nexec '" + bin + "/cdrecord-dummy' \"$@\"\n");
    // A path that is never created. It is the second part of the devices entry, after the address
    // "0,0,0".
    std::string raw = root + "/no-such-device";
    // The simulated writer answers; only the raw device it is given is missing.
    Config& config = loadWith(workingLines({{"simulation", "off"},
                                            {"cdrecordInternalPath", cdrecord},
                                            {"growisofsPath", bin + "/growisofs-dummy"},
                                            {"dvd+rw-formatPath", bin + "/dvd+rw-format-dummy"},
                                            {"devices", "0,0,0 " + raw}}));
    config.reload();
    EXPECT_STREQ(config.getErrorText().cStr(),
                 ("The raw device " + raw + " does not exist!").c_str());
}

TEST_F(ReloadTest, ReloadClearsRealAndPendingErrorsButKeepsOtherNotices) {
    struct Case {
        int level;
        const char* text;
        int levelAfter;
    };
    // The level decides, not the wording: the row with level 50 has a text unrelated to reloading
    // and is cleared too, while the notice at level 90 survives.
    const Case cases[] = {
        {Config::errorPending, "Reload config pending", 0},
        {Config::errorFatal, "an old configuration error", 0},
        {90, "a notice of the administrator", 90},
        {50, "work pending elsewhere", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config& config = loadWith(workingLines());
        // Starts from no error, so that whatever loading left behind cannot take the place of the
        // one set next.
        config.clearError();
        config.setError(c.level, c.text, "");
        config.reload();
        EXPECT_EQ(config.getErrorLevel(), c.levelAfter) << config.getErrorText().cStr();
    }
}

TEST_F(ReloadTest, StageAProblemsAreOnlyLoggedAndTheFilesAreStillRead) {
    Config& config = loadWith(workingLines({{"historyLength", "10"}}));
    unlink((etc + "/mime.types").c_str());
    // The file changes from 10 to 7 after loading. Reading 7 below shows that the missing MIME
    // table did not keep the reload from going through the configuration again.
    writeFile(etc + "/config", workingLines({{"historyLength", "7"}}));
    // A note left on an item from before; the reload has to empty it.
    config.findItem("historyLength")->setErrorText("<b>old note</b>");
    config.reload();
    EXPECT_EQ(config.getErrorLevel(), 0) << config.getErrorText().cStr();
    EXPECT_EQ(config.getActiveInt("historyLength"), 7);
    EXPECT_STREQ(config.findItem("historyLength")->getErrorText().cStr(), "");
}

TEST_F(ReloadTest, DevicesArePreparedThroughTheRootGateOnlyWithoutSimulation) {
    std::string record = root + "/gate-arguments";
    // The script appends one line for each call, so the record shows how often the gate was asked
    // as well as with what arguments.
    std::string gate = tool("gate", "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
    std::string device = root + "/device";
    writeFile(device, "");
    Config& config = loadWith("simulation = off\nrootGatePath = " + gate + "\n");
    // The trailing slashes have to be gone before the path reaches the gate: the record shows the
    // device path without them.
    config.prepareDevice((device + "//").c_str());
    config.prepareDevice((root + "/missing").c_str());  // logged, the gate is not asked
    // Exactly one line is expected, which also proves that the missing device led to no call.
    EXPECT_EQ(readFile(record),
              "prepareDevice " + device + " " + std::to_string(config.userId) + "\n");

    // Without this the record of the first part would still be there, and its absence could not
    // show that simulation leaves the gate alone.
    unlink(record.c_str());
    Config& simulated = loadWith("simulation = on\nrootGatePath = " + gate + "\n");
    simulated.prepareDevice(device.c_str());
    EXPECT_FALSE(exists(record));
}

TEST_F(ReloadTest, ReloadAskedForWhileAConnectionIsOpenWaitsForItsEnd) {
    Config& config = loadWith(workingLines());
    config.clearError();
    // The pending error is what marks a reload as wanted. The test follows its level to see
    // whether the reload has run.
    config.setError(Config::errorPending, "Reload config pending", "Close all connections");
    int fds[2];
    // A connected pair gives the server side a real descriptor without any network. The first end
    // goes to the Socket, the second is closed by the test itself.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<Socket> socket(new Socket(fds[0]));
    // As long as this object exists it counts as an open connection. It gets the socket as a plain
    // pointer, so the socket is declared first and is destroyed after it.
    std::unique_ptr<ServerPro> connection(new ServerPro(socket.get()));
    Server::reloadIfIdle();
    EXPECT_EQ(config.getErrorLevel(), Config::errorPending) << "no reload while a client works";
    connection.reset();  // the last connection ends: the reload runs now
    EXPECT_EQ(config.getErrorLevel(), 0) << config.getErrorText().cStr();
    ::close(fds[1]);

    config.setError(Config::errorPending, "Reload config pending", "");
    Server::reloadIfIdle();  // nobody connected: at once
    EXPECT_EQ(config.getErrorLevel(), 0);
}

TEST_F(FileAccessTest, LogFilesGoToTheServersUserButNeverThroughALink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    Config& config = loadWith("", "user = nobody\ngroup = nogroup\n");
    std::string logDir = root + "/log";
    // Removes the directory so that prepareLogDir has to create it and set its owner, and does not
    // merely find one already there.
    rmdir(logDir.c_str());
    config.prepareLogDir();  // made for the server's user
    struct stat st;
    ASSERT_EQ(stat(logDir.c_str(), &st), 0);
    // 65534 is the usual number of nobody on Linux, the user named in the configuration above.
    EXPECT_EQ(st.st_uid, 65534u);

    std::string foreign = make("foreign", 0600);
    writeFile(logDir + "/log", "");
    // "connects" now leads to a file of root's outside the log directory. A chown that follows
    // links would hand that file to nobody.
    ASSERT_EQ(symlink(foreign.c_str(), (logDir + "/connects").c_str()), 0);
    config.chownLogFiles();
    ASSERT_EQ(stat((logDir + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the file a link names keeps its owner";

    // The symbolic link has to go first, because link fails when the name is taken.
    unlink((logDir + "/connects").c_str());
    // A hard link looks like any regular file, even to lstat; only its link count, 2 here, tells
    // that the file has another name elsewhere.
    ASSERT_EQ(link(foreign.c_str(), (logDir + "/connects").c_str()), 0);
    config.chownLogFiles();
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a hard link is not given away either";
}
