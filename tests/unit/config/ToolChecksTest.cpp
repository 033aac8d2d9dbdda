// Tests of the external tool checks: the version line readers against the lines of the real
// tools (older and present releases), the checks against small stand-in programs written by the
// tests (old growisofs, patched cdrecord, resmgr patch, missing sox, odd mkisofs output), the
// presence and root-rights rules of checkTool and checkRunsAsRoot, and the installed Debian
// tools, which must pass.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "config/ToolChecks.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Message and help of the Exception the action throws; both "" when it throws none.
std::pair<std::string, std::string> thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (Exception* e) {
        // The checks throw a pointer, so whoever catches it has to delete the object. The guard
        // does that on leaving the block, after both texts have been copied into the strings of
        // the returned pair.
        std::unique_ptr<Exception> guard(e);
        return {e->getMessage(), e->getHelp()};
    }
    return {"", ""};
}

// Reads the item's file value, not its default or editor value. The formatted String is the
// caller's to delete, hence the unique_ptr. The result of findItem is used without a test, so name
// must be an existing item.
std::string fileValue(const Config& config, const char* name) {
    std::unique_ptr<String> text(ConfigItem::formatValue(config.findItem(name)->getFileValue()));
    return text->cStr();
}

// The lines of a script that prints text (a here-document, so any characters pass) and exits.
std::string printing(const std::string& text, int status = 0) {
    // The quotes round END keep the shell from expanding dollar signs, backquotes and backslashes
    // in the text. A line of text that is just END would close the here-document early. The exit
    // comes last, so a program can print its whole output and still fail with the given status.
    return "#!/bin/sh\ncat <<'END'\n" + text + "\nEND\nexit " + std::to_string(status) + "\n";
}

}  // namespace

// ---- version line readers --------------------------------------------------------------------

TEST(ToolVersionLines, ReadersTakeTheVersionOfOldAndPresentReleases) {
    // presentForm is handed on for mpg123 and sox only. The readers of ogg123 and growisofs take
    // no such argument, so their rows leave it false.
    struct Case {
        const char* tool;
        const char* line;
        bool presentForm;
        bool found;
        const char* version;
    };
    // Some lines stand here twice with only presentForm changed: the line with "SoX v14.4.2" is
    // refused with false and gives 14.4.2 with true. Help lines that merely mention a version must
    // be refused as well. The growisofs reader returns the rest of the line, so "7.1," keeps its
    // comma at this stage.
    const Case cases[] = {
        {"mpg123", "Version 0.59r (1999/Jun/15). Written and copyrights by Michael Hipp.", false,
         true, "0.59r"},
        {"mpg123", "\tversion 1.31.2; written and copyright by Michael Hipp and others", false,
         false, ""},
        {"mpg123", "\tversion 1.31.2; written and copyright by Michael Hipp and others", true, true,
         "1.31.2"},
        {"mpg123", "        --version          print name + version", true, false, ""},
        {"mpg123", "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3", true,
         false, ""},
        {"sox", "sox: Version 12.17.7", false, true, "12.17.7"},
        {"sox", "sox:      SoX v14.4.2", false, false, ""},
        {"sox", "sox:      SoX v14.4.2", true, true, "14.4.2"},
        {"sox", "-h, --help               Display version number and usage information", true,
         false, ""},
        {"ogg123", "ogg123 from vorbis-tools 1.4.2", false, true, "from vorbis-tools 1.4.2"},
        {"ogg123", "ogg123 from vorbis-tools 1.0rc3: built today", false, true,
         "from vorbis-tools 1.0rc3"},
        {"ogg123", "ogg123", false, false, ""},
        {"growisofs", "* growisofs by <redacted>, version 7.1,", false, true, "7.1,"},
        {"growisofs", "growisofs 5.21, Copyright somebody", false, true,
         "5.21, Copyright somebody"},
        {"growisofs", "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)", false, false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ": " + c.line);
        String version;
        bool found = false;
        // c.tool is a char pointer, and == on it would compare addresses; the std::string makes
        // the four comparisons below compare text. A name that fits none of them leaves found
        // false.
        std::string tool = c.tool;
        if (tool == "mpg123") found = mpg123VersionLine(c.line, version, c.presentForm);
        if (tool == "sox") found = soxVersionLine(c.line, version, c.presentForm);
        if (tool == "ogg123") found = ogg123VersionLine(c.line, version);
        if (tool == "growisofs") found = growisofsVersionLine(c.line, version);
        EXPECT_EQ(found, c.found);
        // For a refused line only the return value is tested, not what the reader left in version.
        if (c.found) {
            EXPECT_STREQ(version.cStr(), c.version);
        }
    }
}

TEST(ToolVersionLines, CdrecordAndMkisofsLinesGiveNameAndVersion) {
    struct Case {
        bool cdrecord;
        const char* line;
        bool found;
        const char* name;
        const char* version;
    };
    const Case cases[] = {
        {true, "Cdrecord-Clone 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J", true,
         "Cdrecord-Clone", "2.01"},
        {true, "Cdrecord 2.01a34-dvd (i686) Copyright (C) 1995-2004", true, "Cdrecord",
         "2.01a34-dvd"},
        // wodim's own copyright line starts with the word; the next line names the origin.
        {true, "Copyright (C) 2006 Cdrkit suite contributors", false, "", ""},
        {true, "Based on works from <redacted>, Copyright (C) 1995-2006, <redacted>", true, "Based",
         "on"},
        {true, "Wodim 1.1.11", false, "", ""},
        {false, "mkisofs 2.01 is not what you see here. This line is only a fake", true, "mkisofs",
         "2.01"},
        {false, "mkisofs\t2.01.01a31-UTF-8 (x86)", true, "mkisofs", "2.01.01a31-UTF-8"},
        {false, "  genisoimage", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        String name, version;
        bool found = c.cdrecord ? cdrecordVersionLine(c.line, name, version)
                                : mkisofsVersionLine(c.line, name, version);
        EXPECT_EQ(found, c.found);
        if (!c.found) continue;
        EXPECT_STREQ(name.cStr(), c.name);
        EXPECT_STREQ(version.cStr(), c.version);
    }
}

// The program name must stand at the very start, must be a whole word and must be followed by a
// number. "  genisoimage 1.1.11", "Wodimx 1.1" and "Wodim version" each break one of these rules.
// Words after the version are dropped, so "Wodim 1.1.11 extra words" is shown as "Wodim 1.1.11".
TEST(ToolVersionLines, RealProgramBehindTheName) {
    struct Case {
        const char* line;
        const char* program;
        const char* shown;  // null: not such a line
    } cases[] = {
        {"Wodim 1.1.11", "Wodim", "Wodim 1.1.11"},
        {"Wodim 1.1.11 extra words", "Wodim", "Wodim 1.1.11"},
        {"genisoimage 1.1.11 (Linux)", "genisoimage", "genisoimage 1.1.11"},
        {"Wodim", "Wodim", nullptr},
        {"Wodimx 1.1", "Wodim", nullptr},
        {"Wodim version", "Wodim", nullptr},
        {"Based on works from <redacted>, Copyright (C) 1995-2006", "Wodim", nullptr},
        {"  genisoimage 1.1.11", "genisoimage", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        String shown;
        EXPECT_EQ(realVersionLine(c.line, c.program, shown), c.shown != nullptr);
        if (c.shown) {
            EXPECT_STREQ(shown.cStr(), c.shown);
        }
    }
}

// Major and minor count as two whole numbers. Read as a decimal fraction, 5.10 would lie below
// 5.9, yet 5.10 fits and 5.9 does not; 4.99 fails on its major number although 99 is more than 10.
// A lone "5" is unreadable rather than too old.
TEST(ToolVersionLines, GrowisofsFrom510On) {
    struct Case {
        const char* version;
        bool readable;
        bool fits;
    };
    const Case cases[] = {{"5.9", true, false},    {"5.10", true, true},  {"6.0", true, true},
                          {"7.1,", true, true},    {"4.99", true, false}, {"5", false, false},
                          {"seven", false, false}, {"", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // readable has no start value and is compared after the call, so growisofsVersionFits has
        // to set it for unreadable input too. major and minor are only handed over; their values
        // are not looked at here.
        bool readable;
        int major, minor;
        EXPECT_EQ(growisofsVersionFits(c.version, readable, major, minor), c.fits);
        EXPECT_EQ(readable, c.readable);
    }
}

// ---- checks against stand-in programs ------------------------------------------------------

class ToolChecksTest : public ConfigFixture {
protected:
    // The two directories lie below root, so the base SetUp has to come first.
    void SetUp() override {
        ConfigFixture::SetUp();
        mkdir((root + "/bin").c_str(), 0755);
        mkdir((root + "/tools").c_str(), 0755);
    }

    // An executable in the test tree's bin directory; returns its path.
    std::string tool(const std::string& name, const std::string& content, mode_t mode = 0755) {
        // The loops below call this once per case with the same name, so each case puts its own
        // program in the place of the last one. The mode is set by chmod after writing because
        // chmod, unlike the creation of a file, is not cut down by the umask.
        std::string path = root + "/bin/" + name;
        writeFile(path, content);
        chmod(path.c_str(), mode);
        return path;
    }

    // Loads a configuration of the given lines (simulation on unless they say otherwise).
    Config& configure(const std::string& lines, bool simulated = true) {
        // The switch also decides which item the tests use to name a program: a SimulationPath
        // item when it is on, an InternalPath item when it is off.
        return loadWith(std::string("simulation = ") + (simulated ? "on" : "off") + "\n" + lines);
    }
};

TEST_F(ToolChecksTest, GrowisofsVersionIsCheckedAndCut) {
    struct Case {
        const char* output;  // null: the program prints nothing
        const char* message;
        const char* version;  // growisofsVersion afterwards when the check passes
    };
    // The number is cut out of the rest of the line before it is stored: "7.1," becomes 7.1 and
    // "5.10, by somebody" becomes 5.10. A growisofs line without a number gets the same message as
    // output that has nothing to do with growisofs.
    const Case cases[] = {
        {"* growisofs by <redacted>, version 7.1,\n  front-ending to genisoimage", "", "7.1"},
        {"growisofs 5.10, by somebody", "", "5.10"},
        {"* growisofs by <someone>, version 5.9,", "growisofs 5.9 is too old", nullptr},
        {"growisofs without a number", "Unexpected output of \"growisofs -version\"", nullptr},
        {"something else entirely", "Unexpected output of \"growisofs -version\"", nullptr},
        {nullptr, "Cannot run growisofs (", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output ? c.output : "(nothing)");
        // The null row needs a script of its own, since printing("") would still put out an empty
        // line.
        std::string path =
            tool("growisofs", c.output ? printing(c.output) : std::string("#!/bin/sh\nexit 1\n"));
        Config& config = configure("growisofsSimulationPath = " + path);
        auto error = thrown([&] { config.testGrowisofs(); });
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // table holds just the beginning of "Cannot run growisofs (". An empty message fits any
        // text, so in the passing rows it is the version comparison below that decides.
        EXPECT_EQ(error.first.rfind(c.message, 0), 0u) << error.first;
        if (*c.message) {
            EXPECT_EQ(error.second, "/config/error/dvd+rw-tools.html");
        }
        if (c.version) {
            EXPECT_STREQ(config.copyVersion(config.growisofsVersion).cStr(), c.version);
        }
    }
}

TEST_F(ToolChecksTest, PatchedOrFailingCdrecordIsRefused) {
    // The first line starts with Cdrecord and ends its version in -dvd, much like the output
    // refused in the next row, yet this text must pass the test without an error.
    const std::string wodim =
        "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
        "Wodim 1.1.11\nCopyright (C) 2006 Cdrkit suite contributors\n"
        "Based on works from <redacted>, Copyright (C) 1995-2006, <redacted>";
    struct Case {
        std::string output;
        int status;
        const char* extraLine;
        const char* message;
        const char* help;
        const char* version;
    };
    // The outputs of the second and fourth rows are equal; tryPatchedCdrecord alone turns the
    // refusal into a pass. The second row also shows that the version is stored although the
    // program is refused. Output without a known line is no error and is recorded as "unknown
    // cdrecord", while a non-zero exit status is an error without a help page.
    const Case cases[] = {
        // The checks read the copyright lines; the version shown is wodim's own.
        {wodim, 0, "", "", "", "Wodim 1.1.11"},
        {"Cdrecord 2.01a34-dvd (i686) Copyright (C) 1995-2004 J", 0, "", "no original cdrecord",
         "/config/error/noOriginalCdrecord.html", "Cdrecord 2.01a34-dvd"},
        {"Cdrecord-ProDVD-Clone 2.01 (i686) Copyright (C) 1995-2004 J", 0, "",
         "no original cdrecord", "/config/error/noOriginalCdrecord.html", nullptr},
        {"Cdrecord 2.01a34-dvd (i686) Copyright (C) 1995-2004 J", 0, "tryPatchedCdrecord = on", "",
         "", "Cdrecord 2.01a34-dvd"},
        {"Cdrecord-Clone 2.01 (i686) Copyright (C) 1995-2004 J", 1, "",
         "Error running \"cdrecord -version\"", "", nullptr},
        {"no such line", 0, "", "", "", "unknown cdrecord"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " / " + c.extraLine);
        std::string path = tool("cdrecord", printing(c.output, c.status));
        // extraLine is empty in most rows, so the line break after the path is always added here.
        Config& config = configure("cdrecordSimulationPath = " + path + "\n" + c.extraLine);
        auto error = thrown([&] { config.testCdrecord(); });
        EXPECT_EQ(error.first, c.message);
        EXPECT_EQ(error.second, c.help);
        // A null version means that the row makes no statement about the stored text, not that it
        // must be empty.
        if (c.version) {
            EXPECT_STREQ(config.copyVersion(config.cdrecordVersion).cStr(), c.version);
        }
    }
}

TEST_F(ToolChecksTest, ResmgrPatchIsFoundInTheProgramUnlessSimulated) {
    std::string output = "Cdrecord-Clone 2.01 (i686) Copyright (C) 1995-2004 J";
    // The marker lies across the boundary of two 64 KiB reads of the file.
    std::string script = printing(output) + "# ";
    // The filler brings the script to 131072 - 3 = 131069 bytes. "res" then takes the last three
    // bytes of the second block of 65536, and "mgr" opens the third. A search that looks at each
    // block by itself would miss the word. The filler follows "# " and stands after the exit, so
    // the shell does not run it.
    script += std::string(2 * 65536 - script.size() - 3, 'y') + "res" + "mgr\n";
    std::string patched = tool("cdrecord", script);
    // The printed version is an acceptable one, so the refusal can come only from the contents of
    // the program file.
    Config& real = configure("cdrecordInternalPath = " + patched, false);
    auto error = thrown([&] { real.testCdrecord(); });
    EXPECT_EQ(error.first, "cdrecord with resmgr patch");
    EXPECT_EQ(error.second, "/config/error/resmgrPatch.html");

    // The very same file must pass once it is the simulation's program.
    Config& simulated = configure("cdrecordSimulationPath = " + patched);
    EXPECT_EQ(thrown([&] { simulated.testCdrecord(); }).first, "");

    std::string unreadable = root + "/bin/gone";
    Config& missing = configure("cdrecordInternalPath = " + unreadable, false);
    // The file is never written. The patch test is called directly, which keeps the failure to run
    // a missing program out of the way of the failure to read it.
    error = thrown([&] { missing.checkForResMgrPatch("cdrecord"); });
    EXPECT_EQ(error.first, "Cannot read cdrecord (" + unreadable + ")");
    EXPECT_EQ(error.second, "/config/error/cdrecord.html");
}

TEST_F(ToolChecksTest, CdrecordHelpSetsGracetimeAndTAO) {
    struct Case {
        const char* help;
        const char* gracetime;
        const char* wantsTAO;
    };
    // The two results are independent of each other. Without "gracetime=" in the help the
    // configured 5 stays; with it the value becomes 2. In the third row "-tao" stands in the
    // middle of a line and does not count, so the item goes to off although the text contains the
    // word.
    const Case cases[] = {
        {"\tgracetime=#\tset the grace time\n\t-tao\t\tWrite disk in TAO mode.", "2", "on"},
        {"\t-tao\t\tWrite disk in TAO mode.", "5", "on"},
        {"\tgracetime=#  and -tao on one line", "2", "off"},
        {"\t-dao\t\tWrite disk in SAO mode.", "5", "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.help);
        // The help is printed with exit status 1, and still no error is expected: the options are
        // read from the output whatever the status says.
        std::string path = tool("cdrecord", printing(c.help, 1));
        Config& config = configure("gracetime = 5\ncdrecordSimulationPath = " + path);
        // Starting from true makes the "off" rows meaningful, because the check must have written
        // that value itself. In the same way a gracetime of 5 can be told from the 2 it may set.
        config.findItem("cdrecordWantsTAO")->setFileValueText("true");
        EXPECT_EQ(thrown([&] { config.testCdrecordOptions(); }).first, "");
        EXPECT_EQ(fileValue(config, "gracetime"), c.gracetime);
        EXPECT_EQ(fileValue(config, "cdrecordWantsTAO"), c.wantsTAO);
    }
}

TEST_F(ToolChecksTest, MkisofsVersionLineAfterRcWarnings) {
    struct Case {
        std::string output;
        int status;
        const char* message;
        const char* version;
        bool utf8;
    };
    // Warnings that name .mkisofsrc are passed over until a version line comes. In the third row
    // the two results come from different lines: the version shown is that of genisoimage, while
    // UTF-8 support is taken from the mkisofs line before it. With the exit status 2 even a good
    // version line does not help.
    const Case cases[] = {
        {"Warning: cannot open .mkisofsrc\nWarning: .mkisofsrc again\nmkisofs 2.01-UTF-8 (Linux)",
         0, "", "mkisofs 2.01-UTF-8", true},
        {"mkisofs 2.01 is not what you see here.\ngenisoimage 1.1.11 (Linux)", 0, "",
         "genisoimage 1.1.11", false},
        {"mkisofs 2.01-UTF-8 is not what you see here.\ngenisoimage 1.1.11 (Linux)", 0, "",
         "genisoimage 1.1.11", true},
        {"Warning: .mkisofsrc only", 0, "Cannot run mkisofs", nullptr, false},
        {"mkisofs 2.01", 2, "Error running mkisofs -version", nullptr, false},
        {"mkisofs", 0, "Cannot get the version of mkisofs", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string path = tool("mkisofs", printing(c.output, c.status));
        Config& config = configure("mkisofsSimulationPath = " + path);
        EXPECT_EQ(thrown([&] { config.testMkisofs(); }).first, c.message);
        if (!c.version) continue;
        EXPECT_STREQ(config.copyVersion(config.mkisofsVersion).cStr(), c.version);
        EXPECT_EQ(config.mkisofsWithUTF8, c.utf8);
    }
    // No output at all ends in the same message as output made up of warnings alone, even with
    // exit status 0.
    std::string silent = tool("mkisofs", "#!/bin/sh\nexit 0\n");
    Config& config = configure("mkisofsSimulationPath = " + silent);
    EXPECT_EQ(thrown([&] { config.testMkisofs(); }).first, "Cannot run mkisofs");
}

// One name serves three purposes here: for sox it forms the item soxPath, the message and the page
// /config/error/sox.html. An exit status of 0 does not excuse the missing output.
TEST_F(ToolChecksTest, SilentAudioToolsAreRefusedWithTheirPage) {
    for (const char* name : {"mpg123", "ogg123", "sox"}) {
        SCOPED_TRACE(name);
        std::string path = tool(name, "#!/bin/sh\nexit 0\n");
        Config& config = configure(std::string(name) + "Path = " + path);
        auto error = thrown([&] {
            std::string which = name;
            if (which == "mpg123") config.testMpg123();
            if (which == "ogg123") config.testOgg123();
            if (which == "sox") config.testSox();
        });
        EXPECT_EQ(error.first, "Cannot run " + std::string(name) + " (" + path + ")");
        EXPECT_EQ(error.second, "/config/error/" + std::string(name) + ".html");
    }
}

// ---- presence and root rights --------------------------------------------------------------

TEST_F(ToolChecksTest, CheckToolRequiresPresenceAndRootRightsByMode) {
    // Both programs have mode 0755 without the set-user-id bit, so they fail as soon as root
    // rights are asked for and pass when only their presence counts.
    std::string plain = tool("cdrecord", "#!/bin/sh\nexit 0\n");
    std::string gate = tool("gate", "#!/bin/sh\nexit 0\n");
    std::string missing = root + "/bin/missing";
    // A simulated drive: its raw device is a plain file the server reads and writes.
    std::string disc = root + "/disc";
    // The temporary stream creates the empty file and closes it at the end of the statement,
    // before a configuration names it.
    std::ofstream(disc) << "";
    std::string plainDrive = "simulation = off\ndevices = 0,0,0 " + disc + "\n";
    struct Case {
        std::string lines;
        const char* tool;
        int mode;
        bool unprivileged;  // the server runs as another user than root
        std::string message;
        std::string help;
    };
    // Read the rows in pairs that differ in one setting. With setuid off cdrecord passes in mode
    // 3, but the gate in mode 4 is still refused; with a plain file as drive the gate passes,
    // until PAM = on brings the demand back. The last three rows are about presence alone, and
    // there the wording and the help page change with the tool and mode.
    const Case cases[] = {
        {"simulation = off\n", "cdrecord", 3, true, "Cannot run " + plain + " as root",
         "Try\n<ul>\n<li>run<br>[chown root.tukgroup " + plain + "<br>\nchmod 4750 " + plain +
             "]</li></ul>"},
        // With setuid off the writing tools need no root rights, the gate still does.
        {"simulation = off\nsetuid = off\n", "cdrecord", 3, true, "", ""},
        {"simulation = off\nsetuid = off\n", "rootGate", 4, true, "Cannot run " + gate + " as root",
         ""},
        {"simulation = off\n", "cdrecord", 3, false, "", ""},
        {"simulation = on\n", "rootGate", 4, true, "", ""},
        // Writers that are plain files need no root rights; a device node or PAM does.
        {plainDrive, "cdrecord", 3, true, "", ""},
        {plainDrive, "rootGate", 4, true, "", ""},
        {plainDrive + "PAM = on\n", "rootGate", 4, true, "Cannot run " + gate + " as root", ""},
        {"simulation = off\ndevices = 0,0,0 /dev/null\n", "cdrecord", 3, true,
         "Cannot run " + plain + " as root", ""},
        {"simulation = off\n", "mkisofs", 1, true, "Cannot read the required tool " + missing,
         "/config/error/mkisofs.html"},
        {"simulation = on\n", "growisofs", 2, true,
         "The tool growisofs (" + missing + ") does not exist", "/config/tools.html#growisofs"},
        {"simulation = on\n", "sox", 0, true, "The tool sox (" + root + "/bin/sox) does not exist",
         "/config/error/sox.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines + c.tool);
        // Every row gets all five paths, so the tool name and mode of the row alone decide which
        // of them is looked at. The sox path points at a file that this test does not make.
        Config& config = loadWith(
            c.lines + "cdrecordInternalPath = " + plain + "\nrootGatePath = " + gate +
            "\nmkisofsInternalPath = " + missing + "\ngrowisofsSimulationPath = " + missing +
            "\nsoxPath = " + root + "/bin/sox\n");
        // The group name belongs to the configuration: lend it a literal for this check only.
        const char* configuredGroup = config.groupName;
        // Setting the user id in the configuration lets the test play a server without root rights
        // even when the tests themselves run as root. The group name reappears in the chown
        // command of the expected help.
        if (c.unprivileged) {
            config.userId = 65534;
            config.groupName = "tukgroup";
        }
        auto error = thrown([&] { config.checkTool(c.tool, c.mode); });
        // thrown catches the Exception, so this line is also reached when checkTool refuses the
        // tool, and the literal does not stay behind in the configuration.
        config.groupName = configuredGroup;
        EXPECT_EQ(error.first, c.message);
        // An empty help in the table means that the help is not compared, not that there must be
        // none.
        if (!c.help.empty()) {
            EXPECT_EQ(error.second, c.help);
        }
    }
}

TEST_F(ToolChecksTest, SetUserIdRootProgramMustBeExecutableByTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make set-user-id root files";
    std::string path = tool("gate", "#!/bin/sh\nexit 0\n");
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool accepted;
    };
    // The server's group is 4321. Mode 04750 lets the group run the file and shuts out others, so
    // it passes with group 4321 and fails with 1234; 04755 passes with 1234 because of the execute
    // bit for others.
    const Case cases[] = {
        {04750, 0, 4321, true},       // group-executable by the server's group
        {04750, 0, 1234, false},      // another group, others may not run it
        {04755, 0, 1234, true},       // others may run it
        {0755, 0, 4321, false},       // not set-user-id
        {04750, 65534, 4321, false},  // set-user-id, but not to root
    };
    // The ids are set in the configuration while the process stays root. The check therefore has
    // to weigh the file's owner, group and mode against these ids; what the process itself may do
    // says nothing here.
    Config& config = configure("", false);
    config.userId = 65534;
    config.groupId = 4321;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        // The mode has to be set after the owner, because Linux clears the set-user-id bit of an
        // executable file when chown changes it.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string message = thrown([&] { config.checkRunsAsRoot(path.c_str()); }).first;
        EXPECT_EQ(message, c.accepted ? "" : "Cannot run " + path + " as root");
    }
    EXPECT_EQ(thrown([&] { config.checkRunsAsRoot((root + "/none").c_str()); }).first,
              "Cannot find " + root + "/none");
    // The file still has the state of the last case, set-user-id but not owned by root, which was
    // refused a moment ago. Only the user id of the server makes it pass now.
    config.userId = 0;  // a server running as root makes no test
    EXPECT_EQ(thrown([&] { config.checkRunsAsRoot(path.c_str()); }).first, "");
}

// ---- the installed tools -------------------------------------------------------------------

TEST_F(ToolChecksTest, InstalledDebianToolsPass) {
    // One missing program skips the whole test. wodim and genisoimage are looked for under their
    // own names, while the configuration below uses the names cdrecord and mkisofs, under which
    // Debian offers them.
    for (const char* program : {"/usr/bin/wodim", "/usr/bin/genisoimage", "/usr/bin/growisofs",
                                "/usr/bin/mpg123", "/usr/bin/ogg123", "/usr/bin/sox"})
        if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    Config& config = loadWith(
        "simulation = off\ncdrecordInternalPath = /usr/bin/cdrecord\n"
        "mkisofsInternalPath = /usr/bin/mkisofs\ngrowisofsPath = /usr/bin/growisofs\n"
        "mpg123Path = /usr/bin/mpg123\nogg123Path = /usr/bin/ogg123\nsoxPath = /usr/bin/sox\n");
    for (const char* name : {"cdrecord", "mkisofs", "growisofs", "mpg123", "ogg123", "sox"}) {
        SCOPED_TRACE(name);
        // Neither 0 nor 2 is a mode for which the rows above demand root rights, so installed
        // programs without the set-user-id bit can pass.
        int mode = std::string(name) == "growisofs" ? 2 : 0;
        EXPECT_EQ(thrown([&] { config.checkTool(name, mode); }).first, "");
    }
    // These calls also fill the version fields and items compared below, so they have to come
    // first.
    EXPECT_EQ(thrown([&] { config.testCdrecord(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testCdrecordOptions(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testGrowisofs(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testMkisofs(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testMpg123(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testOgg123(); }).first, "");
    EXPECT_EQ(thrown([&] { config.testSox(); }).first, "");

    EXPECT_STREQ(config.copyVersion(config.cdrecordVersion).cStr(), "Wodim 1.1.11");
    EXPECT_STREQ(config.copyVersion(config.growisofsVersion).cStr(), "7.1");
    // Here and for the three audio tools only the beginning is compared, which leaves room for
    // other minor releases.
    EXPECT_EQ(config.copyVersion(config.mkisofsVersion).startsWith("genisoimage 1."), true);
    EXPECT_EQ(config.copyVersion(config.mpg123Version).startsWith("1."), true);
    EXPECT_EQ(config.copyVersion(config.ogg123Version).startsWith("from vorbis-tools 1."), true);
    EXPECT_EQ(config.copyVersion(config.soxVersion).startsWith("14."), true);
    // Both values come from testCdrecordOptions, which read them off the help of the installed
    // program.
    EXPECT_EQ(fileValue(config, "gracetime"), "2");
    EXPECT_EQ(fileValue(config, "cdrecordWantsTAO"), "on");
}
