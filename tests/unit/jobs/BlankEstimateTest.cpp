// The blanking's mode word and its estimated progress: cdrecord is silent while it blanks, so
// these numbers are all the client sees.
#include <gtest/gtest.h>

#include "jobs/Blank.h"
#include "jobs/Jobs.h"

// Checks how a command line selects the blanking mode, how long blanking is expected to take, and
// how elapsed time becomes a percentage. Whole words are matched, unknown ones are skipped, and
// "help" is the answer when none fits.
TEST(BlankMode, FirstModeWordOfTheLineWins) {
    struct Case {
        const char* line;
        const char* mode;
    } cases[] = {
        {"blank fast", "fast"},       {"blank", "help"},
        {"blank session all", "all"}, {"blank all session", "all"},
        {"blank session", "session"}, {"blank fastest", "help"},
        {"blank W1 fast", "fast"},    {"", "help"},
    };
    for (const Case& c : cases) EXPECT_STREQ(blankModeOf(c.line), c.mode) << c.line;
}

TEST(BlankEstimate, SecondsByModeSpeedAndSize) {
    // Integer division drops fractions at each step: fast at speed 4 is 240 / 4 + 9 = 69, times 12
    // / 10 is 82. The size does not matter for fast.
    struct Case {
        const char* mode;
        int speed, totalBlocks, seconds;
    } cases[] = {
        {"fast", 4, 0, (240 / 4 + 9) * 12 / 10},   // 82
        {"fast", 0, 359849, (240 + 9) * 12 / 10},  // speed 0 counts as 1
        {"fast", -3, 0, (240 + 9) * 12 / 10},
        {"all", 4, 359849, (359849 / 75 / 4 + 9) * 12 / 10},  // the size is known
        {"session", 10, 333000, (333000 / 75 / 10 + 9) * 12 / 10},
        {"all", 4, 0, 4800 * 12 / 10},  // unknown size
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blankEstimateSeconds(c.mode, c.speed, c.totalBlocks), c.seconds)
            << c.mode << " " << c.speed << " " << c.totalBlocks;
    }
}

TEST(BlankEstimate, PercentHoldsAt99UntilTheToolEnds) {
    EXPECT_EQ(blankEstimateSeconds("fast", 4, 0), 82);
    EXPECT_NEAR(blankPercent(41, 82), 50.0, 1e-9);
    EXPECT_DOUBLE_EQ(blankPercent(0, 82), 0.0);
    EXPECT_NEAR(blankPercent(81, 82), 98.78, 0.01);
    // At 82 of 82 seconds the plain ratio would be 100, so the cap begins here.
    EXPECT_DOUBLE_EQ(blankPercent(82, 82), 99.0);
    EXPECT_DOUBLE_EQ(blankPercent(5000, 82), 99.0);
}
