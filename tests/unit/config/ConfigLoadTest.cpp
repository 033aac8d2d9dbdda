// Start-up of the configuration: the directory search, the item table and its accessors, the
// default files written when missing (and read back), reload's error rules, and the log
// directory prepared at start.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/Boolean.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Checks how a configuration comes into being: where its files are looked for, which items and
// defaults it holds, what a first load writes to disk and what later reads change. Most tests load
// a text through the fixture and inspect the resulting Config; those that need other directories
// set environment variables first, because the load already depends on them. The later tests
// replace values while a second thread reads them, and check who owns the log directory and its
// files.
class ConfigLoadTest : public ConfigFixture {};

TEST_F(ConfigLoadTest, FindsTheFilesThroughTheEnvironmentAndTheCommandLine) {
    struct Case {
        const char* configDirEnv;  // null: unset
        const char* configEnv;     // RIZedezuvConfig, null: unset
        const char* commandLine;
        const char* configDir;
        const char* configFile;
    };
    // RIZedezuvConfig also moves the directory: "/opt/x/main.conf/" loses its last slash and gives
    // "/opt/x", whatever CONFIGDIR says, and a name without a slash gives "/". A file on the
    // command line replaces only the file: with CONFIGDIR "/srv/riz" and "/tmp/other.conf", the
    // accounts are still expected in "/srv/riz".
    const Case cases[] = {
        {nullptr, nullptr, "", "/etc/RIZedezuv", "/etc/RIZedezuv/config"},
        {"/srv/riz//", nullptr, "", "/srv/riz", "/srv/riz/config"},
        {"/srv/riz", "/opt/x/main.conf/", "", "/opt/x", "/opt/x/main.conf"},
        {"/srv/riz", "/main.conf", "", "/", "/main.conf"},
        {"/srv/riz", "main.conf", "", "/", "main.conf"},
        {"/srv/riz", nullptr, "/tmp/other.conf", "/srv/riz", "/tmp/other.conf"},
        {"/srv/riz", "/opt/x/main.conf", "/tmp/other.conf", "/opt/x", "/tmp/other.conf"},
    };
    for (const Case& c : cases) {
        // Both variables are set or unset in every pass, since the environment would otherwise
        // carry the previous row's value over.
        if (c.configDirEnv)
            setenv("CONFIGDIR", c.configDirEnv, 1);
        else
            unsetenv("CONFIGDIR");
        if (c.configEnv)
            setenv("RIZedezuvConfig", c.configEnv, 1);
        else
            unsetenv("RIZedezuvConfig");
        Config config;
        config.locateFiles(c.commandLine);
        EXPECT_STREQ(config.configDir.cStr(), c.configDir);
        EXPECT_STREQ(config.configFile.cStr(), c.configFile);
        std::string dir = c.configDir;
        // For the root directory the expected path is "/accounts", not "//accounts".
        if (dir == "/") dir = "";
        EXPECT_EQ(config.accountsFile.cStr(), dir + "/accounts");
        EXPECT_EQ(config.greetingFile.cStr(), dir + "/greeting");
        EXPECT_EQ(config.waitForCDFile.cStr(), dir + "/waitForCD");
    }
}

TEST_F(ConfigLoadTest, BuildsTheSortedItemTableWithTypedAccessors) {
    // The trailing slash is there on purpose: the spoolDir item checked below must come without
    // it.
    setenv("SPOOLDIR", "/var/spool/test-riz/", 1);
    Config& config = loadWith("");
    // This number must follow when a built-in item is added or dropped, as must the total at the
    // end of ConcurrentReadersSeeWholeValues.
    ASSERT_EQ(config.getItemCount(), 96);
    // Compares each name with the one before it. Strictly less, without regard to case, rules out
    // duplicates that differ only in their letters.
    for (int i = 1; i < config.getItemCount(); i++)
        EXPECT_LT(strcasecmp(config.getItem(i - 1)->getName().cStr(),
                             config.getItem(i)->getName().cStr()),
                  0);
    EXPECT_EQ(config.getActiveInt("PORTNO"), 12411);
    EXPECT_TRUE(config.getActiveBoolean("anonymousUse"));
    EXPECT_STREQ(config.getActiveValue("spoolDir").cStr(), "/var/spool/test-riz");
    EXPECT_STREQ(config.getActiveValue("defaultFilesDir").cStr(), (etc + "/default_files").c_str());
    EXPECT_STREQ(config.getDefaultValue("mkisofsArgs").cStr(), "-disable-deep-relocation");
    EXPECT_EQ(config.indexOf("anonymousUse"), 0);

    struct ErrorCase {
        std::function<void()> call;
        const char* text;
    };
    // Each accessor refuses an unknown name as well as an item of another type: portNo holds an
    // integer, so both getActiveValue and getActiveBoolean reject it. The lambdas run only in the
    // loop below, inside thrownText.
    const ErrorCase errors[] = {
        {[&] { config.getActiveValue("noSuchItem"); }, "noSuchItem does not exist"},
        {[&] { config.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[&] { config.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
        {[&] { config.getActiveInt("spoolDir"); }, "invalid item in getActiveInt"},
        {[&] { config.getDefaultValue("SSL"); }, "invalid item in getDefaultValue"},
        {[&] { config.getEditorBoolean("verify"); }, "invalid item in getEditorBoolean"},
        {[&] { config.indexOf("nothing"); }, "nothing does not exist"},
        {[&] { config.addItem(new ConfigItem("PORTNO", new Integer(1))); },
         "PORTNO already exists"},
    };
    for (const ErrorCase& e : errors) EXPECT_EQ(thrownText(e.call), e.text);

    // "aaa" sorts before "anonymousUse" and pushes it from index 0 to 1, so an index obtained
    // before an insertion must not be used after it.
    int index = config.addItem(new ConfigItem("aaa", new Boolean(true)));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(config.indexOf("anonymousUse"), 1);
    // The flag shows only in the editor's answer for useUTF8; the active value stays off.
    config.mkisofsWithUTF8 = true;
    EXPECT_TRUE(config.getEditorBoolean("useUTF8"));
    EXPECT_FALSE(config.getActiveBoolean("useUTF8"));
}

TEST_F(ConfigLoadTest, ToolDefaultPathFallsBackOnlyForBINDIR) {
    std::string bin = root + "/bin";
    mkdir(bin.c_str(), 0755);
    // An empty file will do, because the path is chosen without running the tool.
    writeFile(bin + "/mytool", "");
    EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "mytool").cStr(), bin + "/mytool");
    // Not in BINDIR: the standard directories are tried; the first that has it wins.
    EXPECT_STREQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "sh").cStr(), "/usr/bin/sh");
    // A tool found nowhere still gets a path, the one in BINDIR, so the result is no proof that
    // the file exists.
    EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "riz-none").cStr(), bin + "/riz-none");
    // For TOOLSDIR no other directory is tried, although sh was found in /usr/bin above.
    EXPECT_EQ(Config::toolDefaultPath("TOOLSDIR", "/x", "sh").cStr(), root + "/tools/sh");
    // Without the variable, the second argument serves as the directory.
    unsetenv("TOOLSDIR");
    EXPECT_STREQ(Config::toolDefaultPath("TOOLSDIR", "/var/RIZedezuv/bin", "cdrecord").cStr(),
                 "/var/RIZedezuv/bin/cdrecord");
}

// A missing main file is written with the overview of the defaults, and reads back without a
// single refused line; the notice files get their default texts.
TEST_F(ConfigLoadTest, WritesMissingDefaultFilesThatReadBackCleanly) {
    // Takes the configuration without loadWith, so no file is in place and load has to write the
    // defaults.
    Config& config = configuration();
    ::testing::internal::CaptureStdout();
    config.load("");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();

    std::string text = readFile(etc + "/config");
    // Searching backwards from position 0 makes this a check of the beginning of the file: the
    // result is 0 or npos.
    EXPECT_EQ(text.rfind("# Configuration of RIZedezuv\n# See config.html for details\n\n\n# 1. "
                         "Features\n\naudioCDSupport=on\n",
                         0),
              0u);
    // The leading line feed ties each name to the start of a line, so "#eMailOnError=" is really
    // commented out. The user, group and growisofsPath values depend on the machine, so only their
    // names are checked.
    for (const char* line :
         {"\nuser=", "\ngroup=", "\nportNo=12411\n", "\nstatusPortNo=0\n", "\nmaxSpeed=8\n",
          "\n#eMailOnError=", "\norganization=unknown\n", "\nremoveSessions=off\n",
          "\nuseUTF8=off\n", "\ndebug=\n", "\ngrowisofsPath=", "\n# 7. Options\n\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    struct stat st;
    ASSERT_EQ(stat((etc + "/config").c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(readFile(etc + "/greeting"),
              "Welcome to RIZedezuv.\n\nThis is the contents of " + etc + "/greeting.\n");
    // The $ names are placeholders and must reach the file unreplaced.
    EXPECT_EQ(readFile(etc + "/waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\nPlease insert a $medium and wait until it is ejected!\n");

    // The written file is read again on the next start: still no error, same values.
    writeFile(etc + "/greeting", "Hello\n");
    loadWith(text);
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    EXPECT_EQ(readFile(etc + "/greeting"), "Hello\n");
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
}

TEST_F(ConfigLoadTest, OverviewPageIsHTMLWithEscapedValues) {
    Config& config = loadWith("cdrecordArgs=-v <b>&\neMailOnError=ops@example.org\n");
    // The page is a new String that the caller has to delete.
    std::unique_ptr<String> page(config.configOverviewPage());
    std::string html = page->cStr();
    EXPECT_EQ(html.rfind("<html>\n<head><title>Configuration of RIZedezuv</title></head><body>\n\n"
                         "<h1># Configuration of RIZedezuv</h1>\n\n<h2># 1. Features</h2>\n",
                         0),
              0u);
    EXPECT_NE(html.find("portNo = 12411<br>\n"), std::string::npos);
    EXPECT_NE(html.find("cdrecordArgs = -v &lt;b&gt;&amp;<br>\n"), std::string::npos);
    EXPECT_NE(html.find("eMailOnError = ops@example.org<br>\n"), std::string::npos);
    // The user setting is left out of the page, though the default file has a line for it.
    EXPECT_EQ(html.find("user = "), std::string::npos);
    // The closing tags with their line feeds are 7 + 1 + 7 + 1 = 16 characters.
    EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");
}

TEST_F(ConfigLoadTest, UnwritableDefaultFileBecomesTheConfigurationError) {
    // A missing parent directory makes the creation fail even for root, whom mere permission bits
    // would not stop.
    setenv("CONFIGDIR", (root + "/missing/dir").c_str(), 1);
    Config& config = loadWith("");
    EXPECT_EQ(config.getErrorLevel(), Config::errorFatal);
    EXPECT_EQ(errorText(), "Cannot create configFile " + root + "/missing/dir/config");
    // The failure to write the first password escapes the load and is only printed.
    EXPECT_NE(loadOutput.find("Config::load(): Cannot write password to "), std::string::npos);
}

// Which error levels a reload keeps is shown with a working environment in ReloadTest; here the
// file reading alone: a bad line replaces a lower error and is found again by every read.
TEST_F(ConfigLoadTest, EveryReadFindsTheBadLineAgain) {
    Config& config = loadWith("portNo=1\n");
    // Level 50 lies below the fatal level of a bad line, so the read may replace this warning.
    config.setError(50, "a warning", "/config/x.html");
    writeFile(etc + "/config", "bad=1\n");
    config.readFiles();
    EXPECT_EQ(errorText(), lineError(1, "bad=1", "unknown symbol"));
    // With the error cleared and the file unchanged, the same text can only come from reading the
    // line again.
    config.clearError();
    config.readFiles();
    EXPECT_EQ(errorText(), lineError(1, "bad=1", "unknown symbol"));
    // The file no longer has a portNo line, yet the value 1 read earlier remains.
    EXPECT_EQ(config.getActiveInt("portNo"), 1);
}

TEST_F(ConfigLoadTest, ReloadPutsTheFileValuesIntoTheEditor) {
    Config& config = loadWith("portNo=1\n");
    ConfigItem* port = config.findItem("portNo");
    // Leaves an unsaved entry and a note in the item, so that the reload has something to undo.
    port->setEditorValueText("77");
    port->setErrorText("<font color=\"#FF0000\">x</font>");
    config.reload();
    // The getter returns the base type; the cast holds because portNo is an integer item.
    EXPECT_EQ(static_cast<const Integer*>(port->getEditorValue())->getValue(), 1);
    EXPECT_STREQ(port->getErrorText().cStr(), "");

    // The password item carries only the typed password: it never reaches the file value.
    ConfigItem* password = config.findItem("password");
    password->setEditorValueText("typed");
    password->copyEditorToFile();
    port->setEditorValueText("88");
    port->copyEditorToFile();
    EXPECT_STREQ(static_cast<const String*>(password->getFileValue())->cStr(), "");
    // The same two calls do carry 88 into the file value of portNo, so the empty password above is
    // an exception for that item.
    EXPECT_EQ(static_cast<const Integer*>(port->getFileValue())->getValue(), 88);
}

// Readers of a value that is being replaced see the old or the new one, a reference they hold
// stays valid, and items inserted meanwhile (per-writer items) never hide the others.
TEST_F(ConfigLoadTest, ConcurrentReadersSeeWholeValues) {
    Config& config = loadWith("debug=first\n");
    ConfigItem* item = config.findItem("debug");
    // Taken before the first replacement and read after the last, to show that a replaced String
    // stays alive for those who still refer to it.
    const String& held = config.getActiveValue("debug");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Copies the text at once, so both comparisons look at the same value even if it is
            // replaced meanwhile.
            std::string seen = config.getActiveValue("debug").cStr();
            if (seen != "first" && seen != "second value") wrong++;
            // portNo sorts behind the "device." items being inserted, so its position keeps
            // moving; a lookup that is not protected against this could hit a neighbour.
            if (config.getActiveInt("portNo") != 12411) wrong++;
        }
    });
    // Even passes set "second value", odd ones "first". Every 20th pass, from 0 to 1980, adds an
    // item with a name of its own, which makes 100 and explains the total below.
    for (int i = 0; i < 2000; i++) {
        item->setActiveValue(new String(i % 2 ? "first" : "second value"));
        if (i % 20 == 0)
            config.addItem(
                new ConfigItem(("device.T-" + std::to_string(i) + ".no").c_str(), new Integer(99)));
    }
    // The thread refers to local variables, so it has to be stopped and joined before they go
    // away; the count is judged after that.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_STREQ(held.cStr(), "first");
    EXPECT_EQ(config.getItemCount(), 96 + 100);
}

// Both tests give files to another user, which an ordinary user may not do, so they are skipped
// unless run as root.
class ConfigLogDirTest : public ConfigFixture {};

TEST_F(ConfigLogDirTest, CreatesTheLogDirectoryForTheServerUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    std::string logDir = root + "/var/log/riz";
    // Set before the load, like the other directories.
    setenv("LOGDIR", logDir.c_str(), 1);
    Config& config = loadWith("");
    // Plain numbers need no account on the machine, and two different ones reveal a mix-up of user
    // and group.
    config.userId = 4242;
    config.groupId = 4343;
    config.prepareLogDir();
    struct stat st;
    ASSERT_EQ(stat(logDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
}

// The log directory belongs to the server's user: a link planted there must not make the
// server (still root) give away the file it points to.
TEST_F(ConfigLogDirTest, GivesOnlyPlainLogFilesAway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    std::string logDir = root + "/log";
    mkdir(logDir.c_str(), 0755);
    std::string victim = root + "/victim";
    writeFile(victim, "secret");
    // The link carries the name of a log file and points to a file outside the log directory.
    ASSERT_EQ(symlink(victim.c_str(), (logDir + "/log").c_str()), 0);
    writeFile(logDir + "/connects", "");
    Config& config = loadWith("");
    config.userId = 4242;
    config.groupId = 4343;
    config.chownLogFiles();
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // The test runs as root, so the victim was created with owner 0 and must keep it.
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((logDir + "/connects").c_str(), &st), 0);
    // The plain file next to the link does change its owner, which proves that chownLogFiles did
    // its work and skipped only the link.
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
}

}  // namespace
