// The byte counts of upload command lines: which words announce bytes, and which count words
// can be read (plain decimal digits up to 2^31 - 1, never an overflow on the way).
#include <gtest/gtest.h>

#include <string>

#include "protocol/ByteCount.h"

TEST(ByteCountTest, OnlyPlainDecimalDigitsWithinTheCommandsTypeAreCounts) {
    struct Case {
        const char* text;
        bool readable;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"5", true, 5},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"0000000000000000001", true, 1},
        {"2147483648", false, 0},
        {"9999999999999999999", false, 0},   // 19 digits: fits 64 bits, not the type
        {"99999999999999999999", false, 0},  // 20 digits
        {"00000000000000000001", false, 0},  // 20 digits, however small
        {"", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"0x50", false, 0},
        {"8e1", false, 0},
        {"1.0", false, 0},
    };
    for (const Case& c : cases) {
        int value = -1;
        EXPECT_EQ(parseByteCount(c.text, &value), c.readable) << "'" << c.text << "'";
        if (c.readable) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ByteCountTest, TheUploadWordsNameTheirCountArgument) {
    EXPECT_EQ(announcedCountPosition("putFile"), 2);
    EXPECT_EQ(announcedCountPosition("PUTFILE"), 2);
    EXPECT_EQ(announcedCountPosition("putFileContinue"), 1);
    EXPECT_EQ(announcedCountPosition("putTrack"), 2);
    for (const char* word : {"putDummy", "putFileStart", "putFileEnd", "noop", ""})
        EXPECT_EQ(announcedCountPosition(word), 0) << word;
}
