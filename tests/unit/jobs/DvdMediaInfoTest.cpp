// The reading of dvd+rw-mediainfo's output: the medium type by its marker (in the order the
// markers are tested), a CD, and the blank state from the disc status and the first track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/DVDplusRW.h"

namespace {

// Each row feeds the lines of one tool run to its own DvdMediaInfo, then compares the medium type
// and the blank flag it ended with. Rows without a disc status or track state line expect a disc
// that is not blank.
TEST(DvdMediaInfoTest, TypeAndBlankState) {
    struct Case {
        const char* what;
        std::vector<const char*> lines;
        const char* type;
        bool blank;
    } cases[] = {
        {"blank DVD+R",
         {"INQUIRY:                [SIMDRIVE][DVD+-RW SD-1620 ][2.10]",
          " Mounted Media:         1Bh, DVD+R", " Disc status:           blank",
          " Track State:           invisible"},
         "DVD+R",
         true},
        {"appendable DVD+R: a later blank track does not count",
         {" Mounted Media:         1Bh, DVD+R", " Disc status:           appendable",
          " Track State:           partial/complete", " Track State:           blank"},
         "DVD+R",
         false},
        {"formatted DVD+RW with an empty first track",
         {" Mounted Media:         1Ah, DVD+RW", " Disc status:           complete",
          " Track State:           blank"},
         "DVD+RW",
         true},
        {"double layer", {" Mounted Media:         2Bh, DVD+R Double Layer"}, "DVD+R_DL", false},
        {"DVD-RW before DVD-R",
         {" Mounted Media:         14h, DVD-RW Sequential"},
         "DVD-RW",
         false},
        {"DVD-RW restricted overwrite",
         {" Mounted Media:         13h, DVD-RW Restricted Overwrite"},
         "DVD-RW",
         false},
        {"DVD-R", {" Mounted Media:         11h, DVD-R Sequential"}, "DVD-R", false},
        {"DVD-RAM", {" Mounted Media:         12h, DVD-RAM"}, "DVD-RAM", false},
        {"CD", {":-( non-DVD media mounted, exiting..."}, "CD-R", false},
        {"unknown medium keeps the type", {" Mounted Media:         40h, BD-ROM"}, "DVD-R", false},
        {"nothing at all", {"/dev/sr1: unable to open: No such file or directory"}, "DVD-R", false},
    };
    for (const Case& c : cases) {
        // The constructor argument is the type to fall back on: the BD-ROM row and the failed open
        // expect "DVD-R" back, because none of their lines sets another.
        DvdMediaInfo info("DVD-R");
        // The order of the lines matters for the track states: in the appendable row
        // "partial/complete" comes first, so the blank track after it must leave the flag false.
        for (const char* line : c.lines) info.handleLine(line);
        EXPECT_STREQ(info.getType().cStr(), c.type) << c.what;
        EXPECT_EQ(info.isBlank(), c.blank) << c.what;
    }
}

}  // namespace
