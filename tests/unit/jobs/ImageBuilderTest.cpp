// The reading of mkisofs' lines while it makes a writer's image: what the client hears and
// what the writer slot learns (image size, KB written, percent done) from each kind of line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/ImageBuilder.h"
#include "protocol/WriterSlots.h"
#include "tests/support/RecordingChannel.h"

namespace {

using Lines = std::vector<std::string>;

TEST(MkisofsLines, EachKindOfLineReachesTheClientAndTheSlot) {
    struct Case {
        const char* line;
        Lines hints;  // the lines after the "MKISOFS" copy of the line itself
        int imageSize;
        int extentsWritten;
        int percentDone;
    };
    const Case cases[] = {
        {"Total extents scheduled to be written = 1234", {}, 1234, 0, 0},
        {" 12.34% done, estimate finish Mon Dec 21 13:00:00 2026",
         {"HINT percentDone 12.340000"},
         0,
         0,
         12},
        {"100.00% done, estimate finish Mon Dec 21 13:00:00 2026",
         {"HINT percentDone 100.000000"},
         0,
         0,
         100},
        // Extents written are KB too, and the line is a "KByte" line as well.
        {"1234 extents written (2 MB)", {"HINT KByte 2468"}, 0, 2468, 0},
        {"  512 KB so far", {"HINT KByte 1024"}, 0, 0, 0},
        // No number at the start, a signed one, or a number and nothing after it.
        {"Using RR_MOVED for the relocated directories", {}, 0, 0, 0},
        {"-5 extents written", {}, 0, 0, 0},
        {"+5 extents written", {}, 0, 0, 0},
        {"42", {}, 0, 0, 0},
        {"", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        WriterSlot slot;
        riz_test::RecordingChannel channel;
        followMkisofsLine(c.line, slot, channel);
        Lines expected{std::string("MKISOFS ") + c.line};
        expected.insert(expected.end(), c.hints.begin(), c.hints.end());
        EXPECT_EQ(channel.lines, expected) << c.line;
        EXPECT_EQ(slot.medium.imageSize, c.imageSize) << c.line;
        EXPECT_EQ(slot.medium.extentsWritten, c.extentsWritten) << c.line;
        EXPECT_EQ(slot.percentDone.load(), c.percentDone) << c.line;
    }
}

}  // namespace
