// The cdrecord argument builder, the capacity line and the fixation progress of the write loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/CdrecordArgs.h"

namespace {

// Covers the functions around a cdrecord run: buildCdrecordCommand turns a CdrecordInputs into an
// argument list, capacityKB converts block counts, fixationPercent scales ticks, and
// readcdTestFile prepares a directory and returns a path in it. The argument tests fill the inputs
// and compare whole words of the list, in full, by presence or by its tail. The last test works on
// the real file system and removes what it made.
bool has(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

TEST(CdrecordArgsTest, WholeListInOrder) {
    CdrecordInputs in;
    // The two blanks are deliberate input: the string must split into two words with no empty
    // argument between them.
    in.cdrecordArgs = "-immed  fs=8m";
    in.wantsTAO = true;
    in.useBurnFree = true;
    in.writerBurnFree = true;
    in.gracetimeChanged = true;
    in.gracetime = 2;
    in.speed = 16;
    in.source = CdrecordInputs::dataOnTheFly;
    // 300 sectors are below 512, so padding of 512 - 300 = 212 sectors is expected; the Sources
    // table shows that 512 and 600 get none.
    in.imageSize = 300;
    CdrecordCommand command = buildCdrecordCommand(in);
    std::vector<std::string> expected = {
        "-immed",       "fs=8m",    "-tao", "driveropts=burnfree", "gracetime=2",
        "-multi",       "speed=16", "-v",   "tsize=300s",          "-waiti",
        "padsize=212s", "-data",    "-"};
    EXPECT_EQ(command.args, expected);
    EXPECT_FALSE(command.overburnAllowed);
}

TEST(CdrecordArgsTest, OptionRules) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*set)(CdrecordInputs&);
        std::vector<std::string> present, absent;
        bool overburn;
    } cases[] = {
        {"overburn replaces -tao",
         [](CdrecordInputs& in) { in.overburn = true; },
         {"-dao", "-overburn"},
         {"-tao"},
         true},
        {"dao suppresses -tao", [](CdrecordInputs& in) { in.dao = true; }, {}, {"-tao"}, false},
        {"laser off option",
         [](CdrecordInputs& in) { in.laserOffOption = true; },
         {"-dummy"},
         {},
         false},
        {"laser setting off",
         [](CdrecordInputs& in) { in.laserSetting = false; },
         {"-dummy"},
         {},
         false},
        {"burn-free needs the writer",
         [](CdrecordInputs& in) { in.writerBurnFree = false; },
         {},
         {"driveropts=burnfree"},
         false},
        {"close CD", [](CdrecordInputs& in) { in.closeCD = true; }, {}, {"-multi"}, false},
        {"default gracetime",
         [](CdrecordInputs& in) { in.gracetimeChanged = false; },
         {},
         {"gracetime=9"},
         false},
    };
    for (const Case& c : cases) {
        CdrecordInputs in;
        in.wantsTAO = true;
        in.useBurnFree = true;
        in.writerBurnFree = true;
        // Set for all cases, yet its two words may show up only when overburn is on.
        in.overburnSupportArgs = "-dao -overburn";
        in.gracetime = 9;
        // The change comes after the common inputs, since several cases switch off what was just
        // switched on; in the other order the defaults would overwrite them.
        c.set(in);
        CdrecordCommand command = buildCdrecordCommand(in);
        for (const std::string& word : c.present) EXPECT_TRUE(has(command.args, word)) << c.what;
        for (const std::string& word : c.absent) EXPECT_FALSE(has(command.args, word)) << c.what;
        EXPECT_EQ(command.overburnAllowed, c.overburn) << c.what;
    }
}

TEST(CdrecordArgsTest, Sources) {
    struct Case {
        CdrecordInputs::Source source;
        int imageSize;
        bool dao, cdText;
        std::vector<std::string> tail;
    } cases[] = {
        {CdrecordInputs::dataOnTheFly, 600, false, false, {"tsize=600s", "-waiti", "-data", "-"}},
        {CdrecordInputs::dataOnTheFly, 512, false, false, {"tsize=512s", "-waiti", "-data", "-"}},
        {CdrecordInputs::dataImageFile, 0, false, false, {"-data", "/img/cd.iso"}},
        {CdrecordInputs::image, 0, false, false, {"-data", "padsize=64s", "/img/cd.iso"}},
        {CdrecordInputs::audio,
         0,
         true,
         true,
         {"-pad", "-dao", "-text", "-useinfo", "/s/track001.wav", "/s/track 2.wav"}},
        {CdrecordInputs::audio, 0, false, false, {"-pad", "/s/track001.wav", "/s/track 2.wav"}},
    };
    for (const Case& c : cases) {
        CdrecordInputs in;
        in.source = c.source;
        in.imageSize = c.imageSize;
        in.dao = c.dao;
        in.cdText = c.cdText;
        in.imagePath = "/img/cd.iso";
        in.tracks = {"/s/track001.wav", "/s/track 2.wav"};
        in.speed = 4;
        CdrecordCommand command = buildCdrecordCommand(in);
        // Without this stop, a list shorter than the tail would make the iterator arithmetic below
        // step in front of the first argument.
        ASSERT_GE(command.args.size(), c.tail.size());
        std::vector<std::string> tail(command.args.end() - c.tail.size(), command.args.end());
        EXPECT_EQ(tail, c.tail) << c.source << " " << c.imageSize;
        // The word right before the tail must be -v, so an extra option put in front of the source
        // arguments is noticed too.
        EXPECT_EQ(*(command.args.end() - c.tail.size() - 1), "-v");
    }
}

TEST(CdrecordArgsTest, CapacityInKB) {
    struct Case {
        int total, free, remaining;
        bool blank;
        int sectorSize;
        long long kbTotal, kbFree, kbUsable;
    } cases[] = {
        {359849, 359849, 171554, true, 2048, 719698, 719698, 320608},
        {359849, 200000, 100000, false, 2048, 719698, 400000, 186500},
        {359849, 359849, 5000, true, 2048, 719698, 719698, 0},
        {1000, 1000, 500, false, 512, 500, 500, 0},
    };
    // Blocks become KB by sector size / 1024, so 359849 blocks of 2048 bytes give 719698. The
    // usable amount first loses 11250 blocks on a blank medium, (171554 - 11250) * 2 = 320608, or
    // 6750 on a used one, (100000 - 6750) * 2 = 186500. Where fewer blocks remain than that, the
    // result is 0, not negative.
    for (const Case& c : cases) {
        CapacityKB kb = capacityKB(c.total, c.free, c.remaining, c.blank, c.sectorSize);
        EXPECT_EQ(kb.total, c.kbTotal);
        EXPECT_EQ(kb.free, c.kbFree);
        EXPECT_EQ(kb.usable, c.kbUsable) << c.remaining;
    }
}

TEST(CdrecordArgsTest, FixationProgress) {
    struct Case {
        int ticks, estimate, percent;
    } cases[] = {
        {1, 12, 8},    {2, 12, 16}, {3, 12, 25}, {11, 12, 91},  {12, 12, 100},
        {13, 12, 100}, {1, 0, 0},   {3, 0, 1},   {240, 0, 100}, {600, 1000, 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixationPercent(c.ticks, c.estimate), c.percent)
            << c.ticks << " of " << c.estimate;
    }
}

}  // namespace

namespace {

TEST(CdrecordArgsTest, TestReadGoesToAPrivateDirectoryOfTheSpool) {
    char pattern[] = "/tmp/riz-readcd-XXXXXX";
    // mkdtemp writes the final name into the array, so the pattern can't be a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string spool = pattern;
    // The trailing slash must not be doubled in the result; the later calls pass the spool without
    // one and expect the same form.
    EXPECT_EQ(readcdTestFile(spool + "/", 3), spool + "/.readcd/CD-3-S0");
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link to a directory would fail the S_ISDIR
    // check below.
    ASSERT_EQ(lstat((spool + "/.readcd").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Widened permissions are narrowed again.
    chmod((spool + "/.readcd").c_str(), 0777);
    EXPECT_EQ(readcdTestFile(spool, 0), spool + "/.readcd/CD-0-S0");
    ASSERT_EQ(lstat((spool + "/.readcd").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A link put in its place is not followed.
    rmdir((spool + "/.readcd").c_str());
    // Had the directory stayed, symlink would fail with EEXIST. The rmdir before it works only on
    // an empty directory, so readcdTestFile must not have created the file it names.
    ASSERT_EQ(symlink("/tmp", (spool + "/.readcd").c_str()), 0);
    EXPECT_EQ(readcdTestFile(spool, 0), "");
    // unlink removes the link and leaves /tmp alone; the spool has to be empty before rmdir can
    // take it.
    unlink((spool + "/.readcd").c_str());
    rmdir(spool.c_str());
}

}  // namespace
