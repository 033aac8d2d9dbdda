// The configuration file syntax: line splitting, the value parsers, every refusal of a bad line
// with its recorded error text, the keys that set plain fields, and per-writer keys.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Checks how the lines of a configuration file become settings. Splitting a line and parsing its
// value are tried alone through static functions; the other tests load whole texts and look at
// items, plain fields and the recorded error. A refused line does not end the load: its setting
// stays as it was, and the first refusal is kept with its line number. Per-writer keys are
// followed from the file to their items, to the lookup by writer and to the highest writer number.
struct SplitCase {
    const char* line;
    const char* key;
    const char* value;
};

TEST(ConfigSplitLine, SplitsKeyAndValue) {
    // The key ends at a blank or "=", and the whole run of blanks and "=" behind it is skipped: in
    // the row with tabs, "\t= \t=" disappears, so the second "=" is not part of the value. Blanks
    // at the end go, those inside stay.
    const SplitCase cases[] = {
        {"portNo=12411\n", "portNo", "12411"},
        {"portNo   =   12411\n", "portNo", "12411"},
        {"portNo 12411", "portNo", "12411"},
        {"\tkey\t= \t=value with  inner blanks \t \n", "key", "value with  inner blanks"},
        {"#portNo=1\n", "", ""},
        {"  #word rest", "#word", "rest"},  // only a "#" in the very first column is a comment
        {"key\n", "key", ""},
        {"=value\n", "", "value"},
        {"\n", "", ""},
        {"mkisofsArgs=-a # not a comment\n", "mkisofsArgs", "-a # not a comment"},
    };
    for (const SplitCase& c : cases) {
        // Both outputs start with a text that no row expects, so a part left unset shows up where
        // "" is expected.
        String key("junk");
        String value("junk");
        Config::splitLine(c.line, key, value);
        EXPECT_STREQ(key.cStr(), c.key) << c.line;
        EXPECT_STREQ(value.cStr(), c.value) << c.line;
    }
}

TEST(ConfigValueParsers, ParseBoolean) {
    for (const char* text : {"1", "on", "true", "ON", "True", " \ton\t "})
        EXPECT_TRUE(Config::parseBoolean(text)) << text;
    for (const char* text : {"0", "off", "false", "OFF", "FaLsE", "  0"})
        EXPECT_FALSE(Config::parseBoolean(text)) << text;
    // An empty text is refused here, whereas parseInteger reads it as 0.
    for (const char* text : {"yes", "", "o n", "2", "onn"})
        EXPECT_EQ(thrownText([&] { Config::parseBoolean(text); }), "invalid boolean") << text;
}

TEST(ConfigValueParsers, ParseInteger) {
    struct Case {
        const char* text;
        int value;
    };
    // The last two rows are the limits of a 32-bit int. The lowest is written as -2147483647 - 1
    // because 2147483648 by itself does not fit into an int.
    const Case good[] = {{"12411", 12411},
                         {"  -5", -5},
                         {"on", 1},
                         {"off", 0},
                         {"", 0},
                         {"2147483647", 2147483647},
                         {"-2147483648", -2147483647 - 1}};
    for (const Case& c : good) EXPECT_EQ(Config::parseInteger(c.text), c.value) << c.text;
    // 2147483648 is one above the highest int and must be refused, not wrapped around. "On" fails
    // because the words are known only in small letters here, unlike in parseBoolean.
    for (const char* text : {"12 411", "abc", "2147483648", "99999999999", "1.5", "On"})
        EXPECT_EQ(thrownText([&] { Config::parseInteger(text); }),
                  std::string("invalid integer <") + text + ">");
}

class ConfigParserTest : public ConfigFixture {};

// Each bad line is refused with its text and leaves the setting as it was.
TEST_F(ConfigParserTest, RefusesBadLinesWithTheirErrorTexts) {
    struct Case {
        const char* line;
        const char* error;
    };
    // The prefix of a new per-writer key must be written "device." in small letters, so
    // "Device.ABC-1.no" is unknown. A "#" behind blanks starts no comment, which makes
    // "#commented" a key.
    const Case cases[] = {
        {"Device.ABC-1.no=1", "unknown symbol"},
        {"  #commented=1", "unknown symbol"},
        {"noSuchKey=1", "unknown symbol"},
        {"anonymousUse=yes", "invalid boolean"},
        {"portNo=12 411", "invalid integer <12 411>"},
        {"imageFile=/tmp/x", "now internal, remove line"},
        {"maxStoreMBs=5", ": use maxMBytesInSpoolDir (see RIZedezuv/config.eg)"},
        {"maxCopies=5x", "invalid integer value"},
        {"maxCopies=-1", "invalid integer value"},
        {"statusPortNo=70000", "invalid integer value"},
        {"laser=maybe", "invalid boolean"},
    };
    for (const Case& c : cases) {
        Config& config = loadWith(std::string(c.line) + "\n");
        // The recorded error quotes the line as split, not as typed: "  #commented=1" is reported
        // as "#commented=1".
        String key, value;
        Config::splitLine(c.line, key, value);
        EXPECT_EQ(errorText(), lineError(1, std::string(key.cStr()) + "=" + value.cStr(), c.error))
            << c.line;
        EXPECT_EQ(config.getErrorLevel(), Config::errorFatal) << c.line;
    }
    Config& config = loadWith("anonymousUse=off\nanonymousUse=yes\nportNo=12 411\n");
    EXPECT_FALSE(config.getActiveBoolean("anonymousUse"));
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
    // Only the first bad line is recorded.
    EXPECT_EQ(errorText(), lineError(2, "anonymousUse=yes", "anonymousUse already set in line 1"));
}

TEST_F(ConfigParserTest, AcceptsKeysInAnyCaseAndTheSpecialValues) {
    Config& config = loadWith(
        "# a comment\n"
        "portno = 1234\n"
        "LOGLEVEL=on\n"
        "maxOpenSessions=auto\n"
        "maxSpeed=99\n"
        "maxVerifySpeed=2\n"
        "CDwriters=0,0,0\n"
        "CDROM=/dev/sr0\n"
        "\n"
        "eMailOnError=admin@example.org\n"
        "organization=The Example Lab\n"
        "laser=off\n"
        "removeSessions=on\n"
        "setuid=off\n"
        "maxCopies=3\n"
        "statusPortNo=8080\n");
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(config.getErrorLevel(), 0);
    EXPECT_EQ(config.getActiveInt("portNo"), 1234);
    EXPECT_EQ(config.getActiveInt("logLevel"), 1);
    // "auto" stands for the default, 3.
    EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 3);
    // The line maxSpeed=99 raises no error, but the field still holds 8.
    EXPECT_EQ(config.maxSpeed, 8);
    EXPECT_STREQ(config.eMailOnError, "admin@example.org");
    EXPECT_STREQ(config.organization, "The Example Lab");
    EXPECT_FALSE(config.laser);
    EXPECT_TRUE(config.removeSessions);
    EXPECT_FALSE(config.setuid);
    EXPECT_EQ(config.maxCopies, 3);
    EXPECT_EQ(config.statusPortNo, 8080);
}

TEST_F(ConfigParserTest, LogSwitchesRaiseTheLevelFromTheCachedOne) {
    // The number is the level expected after the load. A switch looks at the level cached before
    // the read, not at the lines above it: with logLevel=7 in front, logSubProcess=on still gives
    // 5.
    const std::pair<const char*, int> cases[] = {
        {"logRequests=on\n", 3},
        {"logVerbose=on\n", 4},
        {"logSubProcess=on\n", 5},
        // The switch overrides what an earlier line set; a later logLevel line wins.
        {"logLevel=7\nlogSubProcess=on\n", 5},
        {"logSubProcess=on\nlogLevel=7\n", 7},
        {"logRequests=off\n", 1}};
    for (auto& c : cases) {
        // The last row expects 1 right after a row that ended at 7, so each load has to start from
        // the defaults.
        Config& config = loadWith(c.first);
        EXPECT_EQ(config.getActiveInt("logLevel"), c.second) << c.first;
        // The plain field is the cached copy of the item and must agree with it once the load is
        // over.
        EXPECT_EQ(config.logLevel, c.second) << c.first;
    }
    // The cached level is the one in effect before the read: at 5, logRequests changes nothing.
    Config& config = loadWith("logLevel=5\n");
    // The cached level is now 5, above the 3 that logRequests asks for, so the switch must not
    // lower it.
    writeFile(etc + "/config", "logRequests=on\n");
    config.reload();
    EXPECT_EQ(config.getActiveInt("logLevel"), 5);
}

TEST_F(ConfigParserTest, RootFileSetsUserAndGroupAndCannotRepeatMainKeys) {
    // The second text becomes the config-root file. Its user and group count, while those in the
    // main file are passed over.
    Config& config =
        loadWith("user=nobody\ngroup=nogroup\nportNo=1\n", "user=root\ngroup=root\nportNo=2\n");
    EXPECT_EQ(config.userId, 0);
    EXPECT_STREQ(config.userName, "root");
    EXPECT_STREQ(config.groupName, "root");
    EXPECT_EQ(config.getActiveInt("portNo"), 1);
    // Two different lines share the number 3: the first argument is the line in config-root, the
    // one in the message is the line in the main file that set portNo.
    EXPECT_EQ(errorText(), lineError(3, "portNo=2", "portNo already set in line 3", "config-root"));

    loadWith("", "user=nosuchuser-riz\n");
    EXPECT_EQ(errorText(),
              lineError(1, "user=nosuchuser-riz", "Unknown user: nosuchuser-riz", "config-root"));
    loadWith("", "group=nosuchgroup-riz\n");
    EXPECT_EQ(errorText(), lineError(1, "group=nosuchgroup-riz", "Unknown group: nosuchgroup-riz",
                                     "config-root"));
    // The main file may not name them: the lines are ignored there.
    Config& again = loadWith("user=nosuchuser-riz\n");
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(again.userId, 0);
}

TEST_F(ConfigParserTest, HomeDirSetsTheEnvironment) {
    // The load changes the environment of the whole process, not just a field of the
    // configuration.
    loadWith("homeDir=/srv/riz-home\n");
    ASSERT_NE(getenv("HOME"), nullptr);
    EXPECT_STREQ(getenv("HOME"), "/srv/riz-home");
}

TEST_F(ConfigParserTest, ARemovedLineKeepsItsValueAcrossAReload) {
    Config& config = loadWith("portNo=2000\nmaxOpenSessions=7\n");
    EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 7);
    // The portNo line is gone, yet 2000 stays in effect instead of the default 12411. Going back
    // to a default takes a line that says so, as AUTO does for maxOpenSessions, in any letter
    // case.
    writeFile(etc + "/config", "maxOpenSessions=AUTO\n");
    config.readFiles();
    EXPECT_EQ(config.getActiveInt("portNo"), 2000);
    EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 3);
    EXPECT_EQ(config.getErrorLevel(), 0);
}

TEST_F(ConfigParserTest, PerWriterKeysBecomeIntegerItems) {
    Config& config = loadWith(
        "device.ACMEWRITER-1.no=3\n"
        "device.ACMEWRITER-1.CD-R=16\n"
        "device.OTHER-2.no=0\n"
        "device.OTHER-2.CD-R=8\n");
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(config.highestWriterNo, 3);
    // Looking up an existing item ignores case, even in the prefix that a new key must spell in
    // small letters.
    ConfigItem* number = config.findItem("device.acmewriter-1.NO");
    ASSERT_NE(number, nullptr);
    // The default stays 99 although the file says 3; the editor needs the difference to decide
    // whether to write a line.
    EXPECT_EQ(static_cast<const Integer*>(number->getDefaultValue())->getValue(), 99);
    EXPECT_EQ(config.getActiveInt("device.ACMEWRITER-1.CD-R"), 16);

    // The name includes the "device." prefix, because the item name is formed from it, a dot and
    // the medium: writer 0 with "CD-R" gives "device.ACMEWRITER-1.CD-R".
    config.writers[0].name.assign("device.ACMEWRITER-1");
    config.writers[1].name.assign("device.OTHER-2");
    EXPECT_EQ(config.getWriterInt(0, "CD-R"), 16);
    EXPECT_EQ(config.getWriterInt(0, "no"), 3);
    // A medium nobody configured is created with 0.
    EXPECT_EQ(config.findItem("device.ACMEWRITER-1.DVD"), nullptr);
    // This call is more than a read: it adds the missing item, which the next line finds.
    EXPECT_EQ(config.getWriterInt(0, "DVD"), 0);
    ASSERT_NE(config.findItem("device.ACMEWRITER-1.DVD"), nullptr);
    // A writer numbered below 1 offers nothing.
    EXPECT_EQ(config.getWriterInt(1, "CD-R"), 0);
    // Only a medium is created on demand. A writer without a ".no" item is an error, as nothing
    // tells whether it is in use.
    config.writers[2].name.assign("device.UNKNOWN-3");
    EXPECT_EQ(thrownText([&] { config.getWriterInt(2, "CD-R"); }),
              "device.UNKNOWN-3.no does not exist");

    // A second line for the same key is refused like any other.
    loadWith("device.X-1.no=1\ndevice.X-1.no=2\n");
    EXPECT_EQ(errorText(), lineError(2, "device.X-1.no=2", "device.X-1.no already set in line 1"));
}

// After a reload the writer numbers in the file still count, so a newly detected writer never
// gets a number that the file already gives to another one.
TEST_F(ConfigParserTest, ReloadRecountsTheHighestWriterNumber) {
    Config& config = loadWith("device.A-1.no=4\ndevice.B-2.no=2\n");
    // The highest number counts, not the last one read: 4 comes before 2 in the file.
    EXPECT_EQ(config.highestWriterNo, 4);
    config.reload();
    EXPECT_EQ(config.highestWriterNo, 4);
    EXPECT_EQ(config.getActiveInt("device.A-1.no"), 4);
}

}  // namespace
