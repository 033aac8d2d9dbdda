// The mkisofs argument builder: the order of the whole list, boot options by boot image size,
// isolinux detection with the repair of isolinux.bin (and no writing through a client's link),
// volume IDs, the input charset, where the image goes and the multi-session options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/MkisofsArgs.h"

namespace fs = std::filesystem;

namespace {

// Checks how buildMkisofsCommand and addBootImageArgs turn an MkisofsInputs into a mkisofs
// argument list, a working directory, a volume ID and log lines. SetUp fills the inputs with fixed
// values and makes a fresh temporary directory; a test then changes a few inputs, lays out files,
// builds the command and looks at the words. Building also touches the disk, because an isolinux
// tree gets its boot loader put in place, so those tests look at the files afterwards as well. The
// image tree is a subdirectory of the temporary one, which leaves room beside it for loader
// sources and link targets that lie outside the image.
class MkisofsArgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to the literal, because mkdtemp writes the name it chose over
        // the X characters.
        char pattern[] = "/tmp/riz-mkisofs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        root = base + "/track001";
        fs::create_directories(root);
        // The trailing slash is deliberate: the whole-list test expects workingDir without it,
        // while the boot image test passes the root without a slash.
        in.imageRoot = root + "/";
        in.mkisofsArgs = "-disable-deep-relocation";
        in.organization = "Acme";
        in.device = "0,0,0";
        in.imageFile = "/spool/cdimage0.iso";
        in.preparer = "Key: k1, RIZedezuv Pro 2.7.3d";
        in.userName = "anna";
        in.volumeID = "VOL";
        // The first source is never created, so a test that writes loader.bin also shows that the
        // search goes on past a missing candidate.
        in.isolinuxSources = {base + "/missing.bin", base + "/loader.bin"};
        struct tm when = {};
        // struct tm counts years from 1900 and months from 0, so 103 and 6 mean July 2003.
        when.tm_year = 103;
        when.tm_mon = 6;
        when.tm_mday = 14;
        when.tm_hour = 9;
        when.tm_min = 5;
        when.tm_sec = 33;
        // A negative value lets mktime work out daylight saving itself; a fixed 0 could shift the
        // hour in a zone that has summer time in July.
        when.tm_isdst = -1;
        // Both times are the same, so the expected labels hold whichever of the two the builder
        // takes for them.
        in.jobStartTime = in.now = mktime(&when);
    }
    void TearDown() override { fs::remove_all(base); }

    // Creates the parent directories first, so a test can name a deep path directly. The file is
    // size bytes of one fill character, and an existing file is replaced.
    void writeFile(const std::string& path, size_t size, char fill = 'x') {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
    }
    // Compares whole arguments, not substrings: "/etc/x" is not found in the single argument "-o
    // /etc/x".
    static bool has(const std::vector<std::string>& args, const std::string& word) {
        return std::find(args.begin(), args.end(), word) != args.end();
    }
    // The word after the first occurrence of flag, or "<none>".
    static std::string after(const std::vector<std::string>& args, const std::string& flag) {
        auto at = std::find(args.begin(), args.end(), flag);
        return at == args.end() || at + 1 == args.end() ? "<none>" : *(at + 1);
    }

    std::string base, root;
    // Googletest builds a new fixture object for each test, so changes made here by one test don't
    // reach the next.
    MkisofsInputs in;
};

// Pins the full order: the extra words passed to the builder lead, the configured arguments
// follow, and the paths close the list. The final "." is the image tree itself, which works only
// together with workingDir being root.
TEST_F(MkisofsArgsTest, WholeListInOrderForASecondSessionOnCD) {
    in.hfs = false;
    in.joliet = true;
    in.rockRidge = true;
    in.imageOnTheFly = true;
    in.hasMedium = true;
    in.lastSessionStart = 0;
    // Together with the session start of 0 this becomes "-C 0,11400"; the device "0,0,0" follows
    // as the word after -M.
    in.nextWritableAddress = 11400;
    in.defaultFilesDir = base + "/defaults/";
    fs::create_directories(base + "/defaults");
    MkisofsCommand command = buildMkisofsCommand(in, {"-print-size"});
    std::vector<std::string> expected = {"-print-size",
                                         "-disable-deep-relocation",
                                         "-joliet",
                                         "-follow-links",
                                         "-full-iso9660-filenames",
                                         "-rational-rock",
                                         "-input-charset",
                                         "iso8859-1",
                                         "-verbose",
                                         "-gui",
                                         "-volid",
                                         "VOL",
                                         "-preparer",
                                         "Key: k1, RIZedezuv Pro 2.7.3d",
                                         "-publisher",
                                         "20030714 09:05:33, User: anna, Org: Acme",
                                         "-C",
                                         "0,11400",
                                         "-M",
                                         "0,0,0",
                                         base + "/defaults",
                                         "."};
    EXPECT_EQ(command.args, expected);
    EXPECT_EQ(command.workingDir, root);
    EXPECT_TRUE(command.separateErrors);
}

// 1474560 and 2949120 bytes (1440 and 2880 KiB) are floppy sizes and need no further option.
// 10485760 bytes gives -hard-disk-boot, while 2048 bytes or a missing file gives -no-emul-boot.
// The catalog goes beside the image, so "top.img" yields a plain "boot.cat".
TEST_F(MkisofsArgsTest, BootImageEmulationFollowsItsSize) {
    struct Case {
        const char* path;
        long long size;  // -1: no such file
        std::vector<std::string> expected;
    } cases[] = {
        {"boot/floppy.img",
         1474560,
         {"-eltorito-boot", "boot/floppy.img", "-eltorito-catalog", "boot/boot.cat"}},
        {"boot/disk.img",
         10485760,
         {"-eltorito-boot", "boot/disk.img", "-eltorito-catalog", "boot/boot.cat",
          "-hard-disk-boot"}},
        {"boot/small.img",
         2048,
         {"-eltorito-boot", "boot/small.img", "-eltorito-catalog", "boot/boot.cat",
          "-no-emul-boot"}},
        {"boot/none.img",
         -1,
         {"-eltorito-boot", "boot/none.img", "-eltorito-catalog", "boot/boot.cat",
          "-no-emul-boot"}},
        {"top.img", 2949120, {"-eltorito-boot", "top.img", "-eltorito-catalog", "boot.cat"}},
    };
    for (const Case& c : cases) {
        // The -1 must not reach the cast: as a size_t it would be a huge length and std::string
        // would throw.
        if (c.size >= 0) writeFile(root + "/" + c.path, static_cast<size_t>(c.size));
        // Works on a copy, so the shared inputs stay without a boot image.
        MkisofsInputs boot = in;
        boot.imageRoot = root;
        boot.bootImage = c.path;
        std::vector<std::string> args;
        addBootImageArgs(boot, args);
        EXPECT_EQ(args, c.expected) << c.path;
    }
}

// The tree holds only isolinux.cfg, and the loader has to come from the second source. The boot
// paths are relative to the image root, and the boot options stand between the configured
// arguments and -follow-links.
TEST_F(MkisofsArgsTest, IsolinuxTreeGetsItsBootLoaderAndOptions) {
    writeFile(base + "/loader.bin", 4096, 'L');
    writeFile(root + "/boot/isolinux/isolinux.cfg", 10);
    MkisofsCommand command = buildMkisofsCommand(in);
    std::string loader = root + "/boot/isolinux/isolinux.bin";
    struct stat info;
    // lstat does not follow links, so S_ISREG below would fail if the loader had been put there as
    // a symbolic link.
    ASSERT_EQ(lstat(loader.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(info.st_size, 4096);
    std::vector<std::string> expected = {"-disable-deep-relocation",
                                         "-b",
                                         "boot/isolinux/isolinux.bin",
                                         "-c",
                                         "boot/isolinux/boot.cat",
                                         "-no-emul-boot",
                                         "-boot-load-size",
                                         "4",
                                         "-boot-info-table",
                                         "-follow-links"};
    EXPECT_EQ(std::vector<std::string>(command.args.begin(), command.args.begin() + 10), expected);
    // An ASSERT, because the next line indexes the vector and must not run on a shorter one.
    ASSERT_EQ(command.logLines.size(), 3u);
    EXPECT_EQ(command.logLines[1], "boot: " + loader + " 4096 of 4096 bytes");
}

// Neither loader source exists here, so the 100 bytes can only come from the link's target. The
// copy matters because mkisofs patches the boot file in place for -boot-info-table, which through
// a link would change the target.
TEST_F(MkisofsArgsTest, LinkedBootLoaderBecomesARegularCopy) {
    writeFile(base + "/elsewhere.bin", 100, 'E');
    writeFile(root + "/isolinux/isolinux.cfg", 10);
    std::string loader = root + "/isolinux/isolinux.bin";
    ASSERT_EQ(symlink((base + "/elsewhere.bin").c_str(), loader.c_str()), 0);
    MkisofsCommand command = buildMkisofsCommand(in);
    struct stat info;
    ASSERT_EQ(lstat(loader.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 100);
    EXPECT_EQ(after(command.args, "-b"), "isolinux/isolinux.bin");
    // The link's target is untouched.
    EXPECT_EQ(fs::file_size(base + "/elsewhere.bin"), 100u);
}

// Configuration and loader source are both present, so the linked directory alone is what keeps
// the loader from being written and -b from being added.
TEST_F(MkisofsArgsTest, LinkedBootDirectoryIsNeitherWrittenNorUsed) {
    fs::create_directories(base + "/outside");
    writeFile(base + "/outside/isolinux.cfg", 10);
    writeFile(base + "/loader.bin", 10);
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/isolinux").c_str()), 0);
    MkisofsCommand command = buildMkisofsCommand(in);
    EXPECT_FALSE(fs::exists(base + "/outside/isolinux.bin"));
    EXPECT_FALSE(has(command.args, "-b"));
}

// The directory and a loader source exist; the absent isolinux.cfg is the one thing that stops the
// detection.
TEST_F(MkisofsArgsTest, IsolinuxWithoutConfigurationAddsNothing) {
    fs::create_directories(root + "/isolinux");
    writeFile(base + "/loader.bin", 10);
    MkisofsCommand command = buildMkisofsCommand(in);
    EXPECT_FALSE(has(command.args, "-b"));
    EXPECT_FALSE(fs::exists(root + "/isolinux/isolinux.bin"));
}

TEST_F(MkisofsArgsTest, VolumeIDs) {
    struct Case {
        std::string volumeID;
        bool hfs;
        // shown is the word after -volid, kept is what the command reports as volumeID. Cutting to
        // 32 characters and turning ":" into "_" for HFS affect shown alone; an empty ID becomes
        // the job's date and time in both, and its colon is replaced in the same way.
        std::string shown, kept;
    } cases[] = {
        {std::string(40, 'A'), false, std::string(32, 'A'), std::string(40, 'A')},
        {"My:CD", true, "My_CD", "My:CD"},
        {"My:CD", false, "My:CD", "My:CD"},
        {"", false, "2003-07-14 09:05", "2003-07-14 09:05"},
        {"", true, "2003-07-14 09_05", "2003-07-14 09:05"},
    };
    for (const Case& c : cases) {
        in.volumeID = c.volumeID;
        in.hfs = c.hfs;
        MkisofsCommand command = buildMkisofsCommand(in);
        EXPECT_EQ(after(command.args, "-volid"), c.shown) << c.volumeID;
        EXPECT_EQ(command.volumeID, c.kept) << c.volumeID;
        EXPECT_EQ(has(command.args, "-hfs"), c.hfs);
    }
}

// The limit covers the whole publisher text, not just the user name: the 25 characters up to
// "User: " leave room for 103 of the 200 letters, and the organization is cut off.
TEST_F(MkisofsArgsTest, LongLabelsAreCutTo128) {
    in.preparer = std::string(200, 'p');
    in.userName = std::string(200, 'u');
    MkisofsCommand command = buildMkisofsCommand(in);
    EXPECT_EQ(after(command.args, "-preparer"), std::string(128, 'p'));
    EXPECT_EQ(after(command.args, "-publisher").size(), 128u);
}

TEST_F(MkisofsArgsTest, ConfiguredInputCharsetWins) {
    // The double space and the tab check that runs of white space separate words without producing
    // empty arguments.
    in.mkisofsArgs = "-input-charset  utf-8\t-quiet";
    MkisofsCommand command = buildMkisofsCommand(in);
    // One occurrence means the builder left out its own iso8859-1 default, which the whole-list
    // test expects when nothing is configured.
    EXPECT_EQ(std::count(command.args.begin(), command.args.end(), "-input-charset"), 1);
    EXPECT_EQ(after(command.args, "-input-charset"), "utf-8");
    EXPECT_TRUE(has(command.args, "-quiet"));
}

// For CDs the image goes either to the file after -o or to standard output, and separateErrors is
// expected in the latter case, where messages must not mix with image data. The DVD rows expect
// neither.
TEST_F(MkisofsArgsTest, WhereTheImageGoes) {
    struct Case {
        bool onTheFly, toStdout;
        const char* medium;
        bool hasFile, separate;
    } cases[] = {
        {true, false, "CD-R", false, true},    {false, false, "CD-RW", true, false},
        {false, false, "DVD+R", false, false}, {false, true, "CD-R", false, true},
        {true, false, "DVD-R", false, false},
    };
    for (const Case& c : cases) {
        in.imageOnTheFly = c.onTheFly;
        in.toStandardOutput = c.toStdout;
        in.mediumType = c.medium;
        MkisofsCommand command = buildMkisofsCommand(in);
        EXPECT_EQ(after(command.args, "-o") == "/spool/cdimage0.iso", c.hasFile) << c.medium;
        EXPECT_EQ(command.separateErrors, c.separate) << c.medium << c.onTheFly << c.toStdout;
    }
}

// -C places the new session and -M brings in the old one. A blank TOC or hidden contents therefore
// drops -M but keeps -C. A start of 0 is a valid first session; with a next address of 0 or -1
// both options are absent, as they are for DVD+R.
TEST_F(MkisofsArgsTest, MultiSessionOptions) {
    struct Case {
        const char* medium;
        int start, next;
        bool blankTOC, hide;
        std::string c, m;
    } cases[] = {
        {"CD-R", 0, 11400, false, false, "0,11400", "0,0,0"},
        {"CD-RW", 20000, 40000, true, false, "20000,40000", "<none>"},
        {"CD-R", 0, 11400, false, true, "0,11400", "<none>"},
        {"CD-R", 0, 0, false, false, "<none>", "<none>"},
        {"CD-R", -1, -1, false, false, "<none>", "<none>"},
        {"DVD+R", 0, 11400, false, false, "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        in.hasMedium = true;
        in.mediumType = c.medium;
        in.lastSessionStart = c.start;
        in.nextWritableAddress = c.next;
        in.blankTOC = c.blankTOC;
        in.hideContents = c.hide;
        MkisofsCommand command = buildMkisofsCommand(in);
        EXPECT_EQ(after(command.args, "-C"), c.c) << c.medium << " " << c.next;
        EXPECT_EQ(after(command.args, "-M"), c.m) << c.medium << " " << c.next;
    }
    // Without a writer (an image for the client) there is no earlier session.
    in.hasMedium = false;
    EXPECT_FALSE(has(buildMkisofsCommand(in).args, "-C"));
}

// Spaces, a leading dash and shell characters in the client's texts must neither split an argument
// nor add one; the volume ID stays one word after -volid although it looks like an option.
TEST_F(MkisofsArgsTest, ClientTextsStaySingleArguments) {
    in.volumeID = "-o /etc/x";
    in.userName = "a b; rm -rf /";
    MkisofsCommand command = buildMkisofsCommand(in);
    EXPECT_EQ(after(command.args, "-volid"), "-o /etc/x");
    EXPECT_FALSE(has(command.args, "/etc/x"));
    EXPECT_EQ(after(command.args, "-publisher"),
              "20030714 09:05:33, User: a b; rm -rf /, Org: Acme");
}

}  // namespace
