// The growisofs argument lists: start anew or add a session, the three targets, the force
// option, the simulated write, overburning, speed, DVD-Video (only with a VIDEO_TS tree), and
// the blanking run for both modes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/GrowisofsArgs.h"

namespace {

using Args = std::vector<std::string>;

// Checks the growisofs command lines for writing and blanking as whole argument lists, so a
// changed order fails as surely as a missing flag. The write rows start from one base record, a
// directory session for a used DVD+R, and each changes just the inputs it is about. The DVD-Video
// input is a plain flag there; the directory search that recognises such a tree is tested on its
// own with real directories under /tmp.
GrowisofsInputs directorySession() {
    GrowisofsInputs in;
    in.sourceKind = 1;
    in.rawDevice = "/dev/sr1";
    in.sessionPath = "/spool/s1/track01";
    in.blankState = 0;
    in.mediumType = "DVD+R";
    return in;
}

TEST(GrowisofsArgsTest, WriteArguments) {
    struct Case {
        const char* what;
        std::function<void(GrowisofsInputs&)> change;
        Args expected;
    } cases[] = {
        {"used disc gets a new session",
         [](GrowisofsInputs&) {},
         {"-M", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"blank disc starts anew",
         [](GrowisofsInputs& in) { in.blankState = 1; },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"unknown blank state still appends",
         [](GrowisofsInputs& in) { in.blankState = -1; },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"blank TOC starts anew on the terminal's say-so",
         [](GrowisofsInputs& in) { in.blankTOC = true; },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray,tty"}},
        {"format starts anew",
         [](GrowisofsInputs& in) { in.format = true; },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray,tty"}},
        {"image file is written as it is",
         [](GrowisofsInputs& in) {
             // blankState is still 0 here, yet the list starts with -Z: a finished image is joined
             // to the device with "=" and not added as a session.
             in.sourceKind = 2;
             in.sessionPath = "/spool/s1/track01.iso";
         },
         {"-Z", "/dev/sr1=/spool/s1/track01.iso", "-use-the-force-luke=notray"}},
        {"disc copied from the source drive",
         [](GrowisofsInputs& in) {
             // The base record's sessionPath stays set but must not appear; the source drive takes
             // its place after the "=".
             in.sourceKind = 0;
             in.sourceRawDevice = "/dev/sr0";
         },
         {"-Z", "/dev/sr1=/dev/sr0", "-use-the-force-luke=notray"}},
        {"double layer",
         [](GrowisofsInputs& in) {
             // The sub-options add up in a fixed order: notray, then tty from the blank TOC, then
             // 4gms for the double layer type.
             in.mediumType = "DVD+R_DL";
             in.blankTOC = true;
         },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray,tty,4gms"}},
        {"laser off by option, overburn, speed",
         [](GrowisofsInputs& in) {
             in.laserOff = true;
             in.overburnSupport = true;
             in.speed = 4;
         },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray", "-dry-run", "-overburn", "-speed=4"}},
        {"laser off by setting",
         [](GrowisofsInputs& in) { in.laserSetting = false; },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray", "-dry-run"}},
        {"DVD-Video needs both the option and the tree",
         [](GrowisofsInputs& in) { in.dvdVideo = true; },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"DVD-Video",
         [](GrowisofsInputs& in) {
             in.dvdVideo = true;
             in.videoTsPresent = true;
         },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray", "-dvd-video"}},
    };
    for (const Case& c : cases) {
        // A fresh record for each row keeps one row's changes out of the next.
        GrowisofsInputs in = directorySession();
        c.change(in);
        EXPECT_EQ(buildGrowisofsArgs(in), c.expected) << c.what;
    }
}

TEST(GrowisofsArgsTest, VideoTsTreeByEitherName) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/riz-videots-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    EXPECT_FALSE(hasVideoTsDirectory(root));
    // A plain file of that name is no tree.
    std::string file = root + "/VIDEO_TS";
    FILE* f = fopen(file.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(hasVideoTsDirectory(root));
    // The file has to go before the end: mkdir of the same name would fail below, and so would the
    // rmdir of the root.
    unlink(file.c_str());
    ASSERT_EQ(mkdir((root + "/video_ts").c_str(), 0700), 0);
    EXPECT_TRUE(hasVideoTsDirectory(root));
    // Removed before the upper-case directory is made, so that the next check rests on that name
    // alone.
    rmdir((root + "/video_ts").c_str());
    ASSERT_EQ(mkdir((root + "/VIDEO_TS").c_str(), 0700), 0);
    EXPECT_TRUE(hasVideoTsDirectory(root));
    rmdir((root + "/VIDEO_TS").c_str());
    rmdir(root.c_str());
}

TEST(GrowisofsArgsTest, BlankArguments) {
    EXPECT_EQ(buildGrowisofsBlankArgs("all", "/dev/sr1", "", false, true, 0),
              (Args{"-Z", "/dev/sr1=/dev/zero", "-use-the-force-luke"}));
    // The slashes at the end of the directory are cut off. The fourth argument asks for the dry
    // run here; in the last call the fifth, being false, does.
    EXPECT_EQ(
        buildGrowisofsBlankArgs("fast", "/dev/sr1", "/spool/blank-ab//", true, true, 2),
        (Args{"-Z", "/dev/sr1", "/spool/blank-ab", "-use-the-force-luke", "-dry-run", "-speed=2"}));
    // The mode is compared with its case: "ALL" is not "all", so the directory is written and not
    // /dev/zero.
    EXPECT_EQ(buildGrowisofsBlankArgs("ALL", "/dev/sr1", "/e", false, false, 0),
              (Args{"-Z", "/dev/sr1", "/e", "-use-the-force-luke", "-dry-run"}));
}

}  // namespace
