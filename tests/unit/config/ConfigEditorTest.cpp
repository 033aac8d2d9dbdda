// The configuration editor: saving file values into sample configuration files (layout and
// comments kept, item lines recognised as the parser reads them, per-writer lines moved to the
// end), and applying submitted forms with the editor password checks.
#include <sys/stat.h>

#include <map>
#include <string>

#include "config/ConfigEditor.h"
#include "config/Integer.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Checks that values held in memory end up correctly in the text of a configuration file, and that
// a submitted form gets there only after the editor password was accepted. A helper loads a text,
// sets file values and returns the rewritten text, so a table of texts can describe the layout
// rules; two more tests save to the real file in the fixture's tree. The form tests build on the
// same class but keep a configuration of their own, whose state carries over from one submitted
// form to the next within a test.
class ConfigEditorTest : public ConfigFixture {
protected:
    std::string configPath() { return etc + "/config"; }

    // Loads text as the configuration file, sets the file values and returns the saved text.
    std::string saved(const std::string& text, const std::map<std::string, std::string>& values) {
        Config& config = loadWith(text);
        for (const auto& entry : values) {
            ConfigItem* item = config.findItem(entry.first.c_str());
            // With start position 0, rfind tests for a prefix. Only names beginning with "device."
            // may be created here; another missing name is a mistake in the test table and is
            // reported below.
            if (!item && entry.first.rfind("device.", 0) == 0) {
                // A writer that detection found but the file does not name yet.
                bool number = entry.first.size() > 3 &&
                              entry.first.compare(entry.first.size() - 3, 3, ".no") == 0;
                // The defaults differ, 99 for a number and 0 for a speed, because a per-writer
                // value at its default gets no line: "device.A-1.no" set to 2 differs from 99 and
                // is therefore written.
                config.addItem(new ConfigItem(entry.first.c_str(), new Integer(number ? 99 : 0)));
                item = config.findItem(entry.first.c_str());
            }
            if (!item) {
                // ADD_FAILURE records the failure and lets the loop go on; the fatal ASSERT macros
                // need a void function, and this one returns a string.
                ADD_FAILURE() << "no item " << entry.first;
                continue;
            }
            item->setFileValueText(entry.second.c_str());
        }
        // The text passed here is the one that was loaded: the layout comes from it, the values
        // from config.
        return ConfigEditor::rewriteConfigText(config, text);
    }
};

// One row: load file, set values, compare the whole rewritten text with expected, so that a stray
// extra line fails too. An empty map still rewrites: "device.A-1.CD=0" vanishes because 0 is its
// default, while "device.A-1.no=1" stays because 1 is not 99.
struct SaveCase {
    const char* what;
    const char* file;
    std::map<std::string, std::string> values;  // file values set before saving
    const char* expected;
};

// The rows rely on the default 3 of maxOpenSessions: 7 earns a line, 3 does not. In the row with
// "# mid" and two changed values, the CD-R line is taken from its place, maxOpenSessions=5 is
// appended, and only then follow CD-R=8 and the new number 2.
TEST_F(ConfigEditorTest, SavingKeepsTheLayoutAndReplacesItemLinesInPlace) {
    const SaveCase cases[] = {
        {"comments, blank lines and other keys stay; a changed line keeps its place",
         "# head\n\nportNo = 12411\n# note\nlogLevel=1\ngroup=cdrom\n",
         {{"portNo", "2000"}},
         "# head\n\nportNo=2000\n# note\nlogLevel=1\ngroup=cdrom\n"},
        {"a line in other letter case and spacing is recognised, not duplicated",
         "  SPOOLDIR\t=  /old/spool  \n#end\n",
         {{"spoolDir", "/new/spool"}},
         "spoolDir=/new/spool\n#end\n"},
        {"a line without \"=\" is recognised like the parser reads it",
         "maxOpenSessions 4\n",
         {{"maxOpenSessions", "6"}},
         "maxOpenSessions=6\n"},
        {"Booleans are written on/off", "SSL = true\n", {{"SSL", "false"}}, "SSL=off\n"},
        {"a commented-out line is replaced when the value differs from the default",
         "# Sessions\n#maxOpenSessions=5\n# end\n",
         {{"maxOpenSessions", "7"}},
         "# Sessions\nmaxOpenSessions=7\n# end\n"},
        {"a commented line of a longer name is left alone; the line is appended",
         "#maxOpenSessionsOld=1\n",
         {{"maxOpenSessions", "7"}},
         "#maxOpenSessionsOld=1\nmaxOpenSessions=7\n"},
        {"an item at its default without a line gets none",
         "# nothing\n",
         {{"maxOpenSessions", "3"}},
         "# nothing\n"},
        {"a file without a final line feed gets one before an appended line",
         "# last",
         {{"portNo", "2001"}},
         "# last\nportNo=2001\n"},
        {"a second line of the same item is dropped (the parser would refuse it)",
         "portNo=1\n# keep\nPORTNO = 2\n",
         {{"portNo", "3"}},
         "portNo=3\n# keep\n"},
        {"gracetime, cdrecordWantsTAO and password lines are never written",
         "gracetime=5\ncdrecordWantsTAO=on\n",
         {{"gracetime", "7"}, {"cdrecordWantsTAO", "off"}, {"password", "secret"}},
         "gracetime=5\ncdrecordWantsTAO=on\n"},
        {"per-writer lines move to the end; at their default they vanish",
         "device.A-1.no=1\n# mid\ndevice.A-1.CD=0\nportNo=12411\n",
         {},
         "# mid\nportNo=12411\ndevice.A-1.no=1\n"},
        {"per-writer lines come behind lines appended for other items, never into a comment",
         "#device.A-1.no=1\n# mid\ndevice.A-1.CD-R=8\n",
         {{"device.A-1.no", "2"}, {"maxOpenSessions", "5"}},
         "#device.A-1.no=1\n# mid\nmaxOpenSessions=5\ndevice.A-1.CD-R=8\ndevice.A-1.no=2\n"},
        {"a changed per-writer value is written at the end",
         "device.A-1.CD-R=8\n# x\n",
         {{"device.A-1.CD-R", "4"}},
         "# x\ndevice.A-1.CD-R=4\n"},
    };
    for (const SaveCase& c : cases) {
        // EXPECT_EQ goes on after a mismatch, so one bad row does not hide the rows behind it; the
        // text in what names the row.
        EXPECT_EQ(saved(c.file, c.values), c.expected) << c.what;
    }
}

TEST_F(ConfigEditorTest, SavedFileReadsBackWithTheSameValues) {
    Config& config = loadWith("# mine\n  SpoolDir = /a\nmaxOpenSessions=4\n");
    config.findItem("spoolDir")->setFileValueText("/b");
    config.findItem("SSL")->setFileValueText("off");
    ConfigEditor::saveConfigFile(config);
    // The changed spoolDir line is normalised in its place, the unchanged maxOpenSessions line
    // stays, and SSL=off is appended because the default is on.
    EXPECT_EQ(readFile(configPath()), "# mine\nspoolDir=/b\nmaxOpenSessions=4\nSSL=off\n");

    // Loads the saved text again, so the parser itself judges what the editor wrote; the checks
    // now look at active values instead of file values.
    Config& again = loadWith(readFile(configPath()));
    EXPECT_EQ(errorText(), "");
    EXPECT_STREQ(again.getActiveValue("spoolDir").cStr(), "/b");
    EXPECT_FALSE(again.getActiveBoolean("SSL"));
}

TEST_F(ConfigEditorTest, SavingAMissingFileFails) {
    Config& config = loadWith("");
    // Removes the file after the load. Saving needs the existing text for its layout, so a
    // vanished file is an error and is not created anew.
    unlink(configPath().c_str());
    EXPECT_EQ(thrownText([&] { ConfigEditor::saveConfigFile(config); }),
              "Cannot open " + configPath());
}

// The forms are applied to a configuration of the test's own, read from the files of its tree.
class ConfigFormTest : public ConfigEditorTest {
protected:
    void SetUp() override {
        ConfigEditorTest::SetUp();
        original = "# my comment\nmaxOpenSessions = 4\n";
        // Must be on disk before the load, which would otherwise write a default configuration in
        // its place.
        writeFile(configPath(), original);
        ::testing::internal::CaptureStdout();  // the first password goes to standard output
        config.load("");
        ::testing::internal::GetCapturedStdout();
        // Replaces the first password made by the load with one the tests know.
        config.setPassword("secret");
        // Starts from error level 0, so that a level seen later stems from the submitted form.
        config.clearError();
    }

    // The body holds one name=value field per line. An empty result means that the form was
    // accepted, as thrownText returns "" when nothing is thrown.
    std::string submit(const std::string& body) {
        return thrownText([&] { ConfigEditor::applyEditorForm(config, String(body.c_str())); });
    }
    // The outcome of a password check is left as HTML in the error text of the "password" item.
    std::string note() { return config.findItem("password")->getErrorText().cStr(); }
    // The String from formatValue is owned here; its text is copied into the result before the
    // unique_ptr deletes it.
    std::string editor(const char* name) {
        std::unique_ptr<String> text(
            ConfigItem::formatValue(config.findItem(name)->getEditorValue()));
        return text->cStr();
    }
    // Compared with editor(), this shows how far a form got: a refused one may change the editor
    // value but not this one.
    std::string fileValue(const char* name) {
        std::unique_ptr<String> text(
            ConfigItem::formatValue(config.findItem(name)->getFileValue()));
        return text->cStr();
    }
    // Answers for the config member below, not for the configuration that loadWith returns.
    std::string errorText() { return config.getErrorText().cStr(); }

    std::string original;
    Config config;
};

TEST_F(ConfigFormTest, WrongPasswordKeepsFileAndShowsTheEnteredValues) {
    EXPECT_EQ(submit("password=wrong\nmaxOpenSessions=9\nSSL=off\nportNo=2000\n"),
              "Invalid password");
    EXPECT_EQ(note(), "<font color=\"#FF0000\">Invalid password</font>");
    // The entered 9 stays in the editor, while the file value and the file itself keep 4.
    EXPECT_EQ(editor("maxOpenSessions"), "9");
    EXPECT_EQ(fileValue("maxOpenSessions"), "4");
    EXPECT_EQ(readFile(configPath()), original);
    // A refused form is an error of that form only; the configuration's own error level stays 0.
    EXPECT_EQ(config.getErrorLevel(), 0);

    EXPECT_EQ(submit("maxOpenSessions=9\n"), "Invalid password") << "no password at all";
}

// The three forms build on each other: "secret" must survive the mismatch and the empty fields, or
// the last form could not use it to set the new password.
TEST_F(ConfigFormTest, NewPasswords) {
    EXPECT_EQ(submit("password=secret\nnewPassword=one\nnewPassword2=two\n"), "Do not match");
    EXPECT_EQ(note(), "<font color=\"#FF0000\">Do not match</font>");
    EXPECT_TRUE(config.checkPassword("secret"));

    EXPECT_EQ(submit("password=secret\nnewPassword=\nnewPassword2=\n"), "");
    EXPECT_TRUE(config.checkPassword("secret")) << "empty fields change nothing";

    EXPECT_EQ(submit("password=secret\nnewPassword=fresh pw\nnewPassword2=fresh pw\n"), "");
    EXPECT_TRUE(config.checkPassword("fresh pw"));
    EXPECT_FALSE(config.checkPassword("secret"));
    // The password file must not hold the new password in readable form; searching for its first
    // word also finds a partial copy.
    EXPECT_EQ(readFile(etc + "/password").find("fresh"), std::string::npos);
}

TEST_F(ConfigFormTest, FewFieldsChangeValuesOnlyInMemoryFromThreeTheFile) {
    // Two fields, the password included, are too few for a save: maxOpenSessions becomes 5 in
    // memory while the file still says 4.
    EXPECT_EQ(submit("password=secret\nmaxOpenSessions=5\n"), "");
    EXPECT_EQ(fileValue("maxOpenSessions"), "5");
    EXPECT_EQ(readFile(configPath()), original);
    EXPECT_EQ(config.getErrorLevel(), Config::errorPending);
    EXPECT_EQ(errorText(), "Reload config pending");
    EXPECT_STREQ(config.getErrorHelp().cStr(), "Close all connections to RIZedezuv!");

    // Blanks around names, a field without "=", unknown names and the hidden "off" in front of
    // a checked box: the later field of a name wins.
    EXPECT_EQ(submit("  password =secret\nnoEquals\nunknownThing=1\nSSL=off\nSSL=on\n"
                     "maxOpenSessions=6\n"),
              "");
    EXPECT_EQ(readFile(configPath()), "# my comment\nmaxOpenSessions=6\n")
        << "SSL on is its default, so it gets no line";
    EXPECT_EQ(fileValue("SSL"), "on");
}

// Four fields would be enough for a save, so the untouched file shows that the value "many"
// stopped the form before the writing began.
TEST_F(ConfigFormTest, BadValueIsRefusedBeforeAnythingIsSaved) {
    EXPECT_EQ(submit("password=secret\nmaxOpenSessions=many\nportNo=1\nSSL=on\n"),
              "invalid integer <many>");
    EXPECT_EQ(fileValue("maxOpenSessions"), "4");
    EXPECT_EQ(readFile(configPath()), original);
}

}  // namespace
