// Argument decoding (both protocol families), name encoding, the password hash used for logins
// and the path component sanitiser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "foundation/SafePathComponent.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/PasswordHash.h"

namespace {

// Copies the input into a heap block, lets decodeArgument rewrite it in place and reads the result
// up to the first NUL. A decoded NUL would cut the result short, so the "%00" and "%u0000" cases
// expect "_" instead.
std::string decoded(const std::string& input, int version, bool utf8 = false) {
    // Room for a terminator only: decoding must never need more than the input's length.
    std::unique_ptr<char[]> buffer(new char[input.size() + 1]);
    // string::copy writes no terminator, so the next line has to add it.
    input.copy(buffer.get(), input.size());
    buffer[input.size()] = '\0';
    decodeArgument(buffer.get(), version, utf8);
    return std::string(buffer.get());
}

struct DecodeCase {
    const char* input;
    int version;
    bool utf8;
    const char* expected;
};

TEST(ArgumentCodec, DecodesBothProtocolFamilies) {
    // A malformed escape gives one "_" and swallows the single character behind "%" or "%u":
    // "%zz1" becomes "_z1" and "%u12" becomes "_2". With nothing behind it the escape vanishes, as
    // in "end%u". UTF-8 output still fits in place: "%E4" is three characters for two bytes.
    const DecodeCase cases[] = {
        // backslash form, versions 1 to 3
        {"my\\_file", 1, false, "my file"},
        {"a\\b", 1, false, "ab"},
        {"a\\\\b", 3, false, "a\\b"},
        {"tail\\", 2, false, "tail"},
        {"a%20b", 3, false, "a%20b"},
        // percent form, versions 4 and up
        {"a%20b", 4, false, "a b"},
        {"%u00e4", 4, false, "\xE4"},
        {"%u00e4", 4, true, "\xC3\xA4"},
        {"%E4", 4, true, "\xC3\xA4"},
        {"%u20AC", 4, true, "\xE2\x82\xAC"},
        {"%u20AC", 4, false, "_"},
        {"%u07FF", 4, true, "\xDF\xBF"},
        {"%zz1", 4, false, "_z1"},
        {"%uzzzz", 4, false, "_zzz"},
        {"%u12", 4, false, "_2"},
        {"%00", 4, false, "_"},
        {"%u0000", 4, false, "_"},
        {"%1", 4, false, "_"},
        {"end%", 4, false, "end"},
        {"end%u", 4, false, "end"},
        {"my\\_file", 5, false, "my\\_file"},
        {"%2F..%2Fx", 4, false, "/../x"},
        {"", 4, false, ""},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(decoded(c.input, c.version, c.utf8), c.expected)
            << "input <" << c.input << "> version " << c.version << " utf8 " << c.utf8;
    }
}

TEST(ArgumentCodec, EncodesNamesForTheClient) {
    // "%" has to become "%25", or the decoder would take it for the start of an escape. Bytes that
    // form no valid UTF-8 are escaped one at a time.
    const std::pair<const char*, const char*> cases[] = {
        {"plain.txt", "plain.txt"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"\xC3\xA4", "%E4"},            // UTF-8 letter: its character code
        {"\xE2\x82\xAC", "%u20AC"},     // three-byte sequence
        {"\xE4x", "%E4x"},              // stray Latin-1 byte stands for itself
        {"\xC0\x80", "%C0%80"},         // overlong two-byte form is not UTF-8
        {"\xE0\x80\x80", "%E0%80%80"},  // overlong three-byte form neither
        {"\xC3", "%C3"},                // truncated sequence at the end
        {"tab\there~", "tab%09here~"},
        {"\x7F", "%7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        String encoded = encodeName(c.first);
        EXPECT_STREQ(encoded.cStr(), c.second) << "input <" << c.first << ">";
    }
}

TEST(ArgumentCodec, EncodedNamesDecodeBackUnderUtf8) {
    // These names are valid UTF-8 on purpose: a stray 0xE4 would be sent as "%E4" and come back as
    // the two bytes C3 A4.
    const char* names[] = {"a b%c", "\xC3\xA4rger \xE2\x82\xAC", "x/y z"};
    for (const char* name : names) {
        String encoded = encodeName(name);
        EXPECT_EQ(decoded(encoded.cStr(), 4, true), name);
    }
}

TEST(PasswordHash, OldEntriesAreTheFixedSaltCryptWithoutTheSaltAndStillMatch) {
    // Known traditional crypt results for the salt "zG", without their first two characters.
    EXPECT_STREQ(legacyAccountHash("secret").cStr(), "JSmv/LlduHQ");
    // Eight characters, the most that traditional crypt takes into account.
    EXPECT_STREQ(legacyAccountHash("secret12").cStr(), "WpYrCu7aG8Q");
    EXPECT_TRUE(accountPasswordMatches("secret", "JSmv/LlduHQ"));
    EXPECT_FALSE(accountPasswordMatches("Secret", "JSmv/LlduHQ"));
    EXPECT_FALSE(accountPasswordMatches("secret", ""));
}

TEST(PasswordHash, NewHashesAreSaltedAndCountEveryCharacter) {
    String first = hashAccountPassword("a-long-password-1");
    String second = hashAccountPassword("a-long-password-1");
    // Traditional crypt output has no "$" in its alphabet, so the first character tells a new hash
    // from an old entry.
    EXPECT_EQ(first.cStr()[0], '$') << first.cStr();
    EXPECT_STRNE(first.cStr(), second.cStr()) << "a fresh salt each time";
    EXPECT_EQ(std::string(first.cStr()).find(':'), std::string::npos) << "fits a record field";
    for (const String* stored : {&first, &second}) {
        EXPECT_TRUE(accountPasswordMatches("a-long-password-1", stored->cStr()));
        EXPECT_FALSE(accountPasswordMatches("a-long-password-2", stored->cStr()));
        // The first eight characters of the password, which traditional crypt could not tell from
        // the whole of it.
        EXPECT_FALSE(accountPasswordMatches("a-long-p", stored->cStr()));
    }
}

TEST(SafePathComponent, NeverLeavesItsDirectory) {
    // Each "/" turns into "_", so the result is one component. Dots are replaced just where the
    // whole name is "." or ".."; in ".._.._etc" or "..." they are part of an ordinary name. An
    // empty name becomes "_", since a path built with it would name the parent directory itself.
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "alice"}, {"linux-noID-bob", "linux-noID-bob"},
        {"a/b", "a_b"},     {"../../etc", ".._.._etc"},
        {".", "_"},         {"..", "__"},
        {"", "_"},          {"...", "..."},
        {"/", "_"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(safePathComponent(c.first).cStr(), c.second) << "input <" << c.first << ">";
    }
}

}  // namespace
