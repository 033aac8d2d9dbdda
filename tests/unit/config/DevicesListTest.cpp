// The `devices` list tokenizer: the documented notation, the "," separator form, the
// parenthesised raw device that keeps its "(", and lists that end early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/DevicesList.h"

namespace {

std::string render(const std::vector<DeviceEntry>& entries) {
    std::string text;
    for (const DeviceEntry& e : entries) {
        text += "[";
        text += e.device.cStr();
        text += "|";
        text += e.rawDevice.cStr();
        text += "]";
    }
    return text;
}

TEST(DevicesList, EntriesFollowTheTokenRules) {
    struct Case {
        const char* text;
        const char* entries;
    };
    const Case cases[] = {
        {"0,0,0 /dev/sr0", "[0,0,0|/dev/sr0]"},
        {"0,0,0 /dev/sr0; 0,1,0 /dev/sr1", "[0,0,0|/dev/sr0][0,1,0|/dev/sr1]"},
        {"  0,0,0   /dev/sr0 ;;; 0,1,0 /dev/sr1;  ", "[0,0,0|/dev/sr0][0,1,0|/dev/sr1]"},
        {"0,0,0;/dev/sr0", "[0,0,0|/dev/sr0]"},
        // A lone "," between entries is a separator.
        {"0,0,0 /dev/sr0 , 0,1,0 /dev/sr1", "[0,0,0|/dev/sr0][0,1,0|/dev/sr1]"},
        // The raw device reader does not skip "(": it stays part of the raw device.
        {"0,0,0(/dev/sr0)", "[0,0,0|(/dev/sr0]"},
        {"0,0,0 (/dev/sr0) 0,1,0 (/dev/sr1)", "[0,0,0|(/dev/sr0][0,1,0|(/dev/sr1]"},
        // IDE device paths are devices like any other.
        {"/dev/hdc /dev/hdc", "[/dev/hdc|/dev/hdc]"},
        // An entry without a raw device is incomplete and ends the list.
        {"0,0,0 /dev/sr0; 0,1,0", "[0,0,0|/dev/sr0]"},
        {"0,0,0", ""},
        {",", ""},
        {"", ""},
        {" ; ) ( ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(parseDevicesList(c.text)), c.entries) << "devices = \"" << c.text << "\"";
    }
}

TEST(DevicesList, TokenStopsBeforeItsDelimiter) {
    String token;
    int position = 0;
    const char* text = "  ab;cd";
    ASSERT_TRUE(nextDeviceToken(text, position, " ;", token));
    EXPECT_STREQ(token.cStr(), "ab");
    EXPECT_EQ(position, 4);  // at the ";", which the next reader skips or keeps by its own set
    ASSERT_TRUE(nextDeviceToken(text, position, " ", token));
    EXPECT_STREQ(token.cStr(), ";cd");
    EXPECT_FALSE(nextDeviceToken(text, position, " ", token));
    EXPECT_EQ(position, 7);
}

}  // namespace
