// The verify program's output as the verification reads it: the total, the progress, the
// error lines and the message kept for a failed run.
#include <gtest/gtest.h>

#include "jobs/Verify.h"

TEST(VerifyLines, ProgressAgainstTheAnnouncedTotal) {
    VerifyLines lines(0);
    EXPECT_EQ(lines.take("200 MB total"), VerifyLines::total);
    EXPECT_EQ(lines.getExpectedKB(), 200 * 1024);
    EXPECT_EQ(lines.take("100 MB, 7"), VerifyLines::progress);
    EXPECT_EQ(lines.getPercent(), 50);
    EXPECT_EQ(lines.take("200 MB, 9"), VerifyLines::progress);
    EXPECT_EQ(lines.getPercent(), 100);
    EXPECT_EQ(lines.getKept(), "");
}

TEST(VerifyLines, ProgressWithoutTotal) {
    struct Case {
        long long writtenKB;  // from the medium record
        const char* line;
        int percent;
    } cases[] = {
        {10240, "5 MB, 0", 50},   // what the write put on the disc
        {10240, "30 MB, 0", 75},  // above 100: halved until it is not (300, 150, 75)
        {0, "3 MB, 0", 100},      // nothing known
        {-5, "3 MB, 0", 100},
    };
    for (const Case& c : cases) {
        VerifyLines lines(c.writtenKB);
        EXPECT_EQ(lines.take(c.line), VerifyLines::progress) << c.line;
        EXPECT_EQ(lines.getPercent(), c.percent) << c.writtenKB << " " << c.line;
    }
    // A total of 0 MB still gives a divisor.
    VerifyLines zero(0);
    zero.take("0 MB total");
    EXPECT_EQ(zero.getExpectedKB(), 1024);
}

TEST(VerifyLines, ErrorsAreCountedAndTheLastMessageKept) {
    VerifyLines lines(0);
    EXPECT_EQ(lines.take(""), VerifyLines::empty);
    EXPECT_EQ(lines.take("error: /a differs"), VerifyLines::error);
    EXPECT_EQ(lines.take("comparing /b"), VerifyLines::other);
    EXPECT_EQ(lines.take("error: /b differs"), VerifyLines::error);
    EXPECT_EQ(lines.take("error: /c missing"), VerifyLines::error);
    EXPECT_EQ(lines.take("4 MB, 1"), VerifyLines::progress);
    EXPECT_EQ(lines.getErrors(), 3);
    EXPECT_EQ(lines.getKept(), "error: /c missing");
    EXPECT_EQ(lines.take("No medium found"), VerifyLines::other);
    EXPECT_EQ(lines.getKept(), "No medium found");
    // "error:" only counts at the start of a line.
    EXPECT_EQ(lines.take("an error: elsewhere"), VerifyLines::other);
    EXPECT_EQ(lines.getErrors(), 3);
}
