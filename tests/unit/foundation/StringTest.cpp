// The string library: message chains, number forms, bounds errors and byte round trips.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/Exception.h"
#include "foundation/MessageText.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"
#include "foundation/Tokenizer.h"
#include "tests/support/ThrownText.h"

namespace {
// Checks the text classes through their visible results: chains begun with temp, String and
// StringBuffer operations, Exception texts and the Tokenizer. Most cases compare the finished text
// with a literal, and the bounds cases compare the message of the exception thrown. The vector
// here is shared state for the monitor test: DiagnosticCapture empties it and installs
// recordDiagnostic as the sink, which then adds each reported line until the capture goes out of
// scope.
std::vector<std::string> diagnostics;
void recordDiagnostic(int, const char* text) {
    diagnostics.push_back(text);
}

struct DiagnosticCapture {
    DiagnosticCapture() {
        diagnostics.clear();
        setDiagnosticSink(recordDiagnostic);
    }
    // Null takes the recorder out again, so later tests do not add to the list.
    ~DiagnosticCapture() { setDiagnosticSink(nullptr); }
};

}  // namespace

// Every chain is a value of its own: nothing is shared between chains, and a chain kept in a
// variable grows like any String and ends with its scope.
TEST(MessageText, EachChainIsItsOwnValue) {
    MessageText a = temp.append("a");
    MessageText b = temp.append("b");
    // Compares the addresses of the underlying Strings: two chains alive at once must not share
    // one buffer.
    EXPECT_NE(&a.str(), &b.str());
    EXPECT_STREQ(a.cStr(), "a");
    EXPECT_STREQ(b.cStr(), "b");
    a.append(1).append('-').append(String("s"));
    EXPECT_STREQ(a.cStr(), "a1-s");
    EXPECT_STREQ(b.cStr(), "b");

    MessageText chain = temp.append("x").append(5).append(" y");
    EXPECT_STREQ(chain.cStr(), "x5 y");
    EXPECT_STREQ(temp.append("").cStr(), "");
    const String& read = chain;
    EXPECT_EQ(read.length(), 4);
}

TEST(MessageText, NulCharacterGivesEmptyText) {
    // A NUL character adds nothing that counts, so the length stays 0 instead of becoming 1.
    EXPECT_EQ(temp.append('\0').str().length(), 0);
}

// The number forms, an Exception's text and another chain, as String::append has them.
TEST(MessageText, AppendsWhatStringAppends) {
    std::unique_ptr<Exception> failure(new Exception("%s", "failed"));
    MessageText inner = temp.append("[").append(-7LL).append("]");
    String whole(temp.append(42u)
                     .append(' ')
                     .append(-3L)
                     .append(' ')
                     .append(9UL)
                     .append(' ')
                     .append(*failure)
                     .append(' ')
                     .append(inner));
    EXPECT_STREQ(whole.cStr(), "42 -3 9 failed [-7]");
}

TEST(StringNumbers, DecimalForms) {
    // The smallest values matter most, because their magnitude does not fit the same signed type
    // and simple negation would overflow. They are written as a subtraction since the positive
    // literal would be too large.
    struct Case {
        long long value;
        const char* text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {-2147483648LL, "-2147483648"},
                 {2147483647, "2147483647"},
                 {-9223372036854775807LL - 1, "-9223372036854775808"},
                 {1000, "1000"}};
    for (const Case& c : cases) {
        String s;
        s.append(c.value);
        EXPECT_STREQ(s.cStr(), c.text) << c.value;
    }
    String i;
    i.append(static_cast<int>(-2147483647 - 1));
    EXPECT_STREQ(i.cStr(), "-2147483648");
}

TEST(StringBounds, ErrorTexts) {
    String abc("abc");
    // Both indexes lie within the three characters, but the start is behind the end. The delete
    // only matters if no exception comes, as substring returns a new object.
    EXPECT_EQ(thrownText([&] { delete abc.substring(2, 1); }),
              "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
    // Valid indexes run from 0 to length minus 1, so 3 is already refused for "abc".
    EXPECT_EQ(thrownText([&] { abc.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
    EXPECT_EQ(thrownText([&] { abc.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3");
    StringBuffer b("xy");
    EXPECT_EQ(thrownText([&] { b.setCharAt(2, 'z'); }),
              "StringBuffer::setCharAt: index = 2, len = 2");
}

TEST(StringCompare, PrefixSuffixAndSearch) {
    String s("hello world");
    EXPECT_TRUE(s.endsWith(""));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_FALSE(String("ab").startsWith("abc"));
    EXPECT_FALSE(String("ab").endsWith("xab"));
    EXPECT_EQ(s.indexOf("o"), 4);
    // The search starts at the given index: the first o is at 4, so from 5 on the one in "world"
    // at 7 is found.
    EXPECT_EQ(s.indexOf("o", 5), 7);
    EXPECT_EQ(s.lastIndexOf("o"), 7);
    EXPECT_EQ(s.indexOf("zz"), -1);
    EXPECT_TRUE(s.equalsIgnoreCase("HELLO World"));
    EXPECT_FALSE(s.equals("hello"));
    // compareTo ignores case, so 0 does not mean that the bytes are the same.
    EXPECT_EQ(String("abc").compareTo("ABC"), 0);
    EXPECT_LT(String("abc").compareTo("abd"), 0);
}

TEST(StringBytes, HighBytesRoundTrip) {
    String s;
    s.append(static_cast<char>(0xE4));
    // 0xE4 is 228, and as a signed byte 228 - 256 = -28. Code that needs the byte value has to
    // cast to unsigned char, as the next check does.
    EXPECT_EQ(s.charAt(0), -28);  // stored sign-extended
    EXPECT_EQ(static_cast<unsigned char>(s.cStr()[0]), 0xE4);
    EXPECT_TRUE(s.equals("\xE4"));
}

TEST(StringCopies, SubstringReplaceAssignAppend) {
    String s("a/b/c");
    std::unique_ptr<String> sub(s.substring(2));
    EXPECT_STREQ(sub->cStr(), "b/c");
    std::unique_ptr<String> rep(s.replace('/', '_'));
    EXPECT_STREQ(rep->cStr(), "a_b_c");
    EXPECT_STREQ(s.cStr(), "a/b/c");

    String base("x");
    base.append(String("yz"));
    EXPECT_STREQ(base.cStr(), "xyz");

    // Source and target are the same object, so the old text must not be dropped before it is
    // copied.
    base.assign(base);
    EXPECT_STREQ(base.cStr(), "xyz");
    // The source grows while it is being appended. Exactly the three characters present at the
    // start are added, giving six.
    base.append(base);
    EXPECT_STREQ(base.cStr(), "xyzxyz");

    String taken(temp.append("take").append(1));
    EXPECT_STREQ(taken.cStr(), "take1");
}

TEST(StringException, ChainsAreCopied) {
    Exception* e = new Exception(temp.append("code ").append(42));
    std::unique_ptr<Exception> guard(e);
    // The chain passed to the constructor was a temporary and is gone by now, so the text has to
    // be the exception's own copy.
    EXPECT_STREQ(e->getMessage(), "code 42");
    EXPECT_STREQ(e->getHelp(), "");
    std::unique_ptr<Exception> two(Exception::withHelp(temp.append("m"), temp.append("/config/x")));
    EXPECT_STREQ(two->getHelp(), "/config/x");
    std::string longText(5000, 'q');
    std::unique_ptr<Exception> cut(new Exception("%s", longText.c_str()));
    // A formatted message is cut without an error: of 5000 characters 4095 remain.
    EXPECT_EQ(std::string(cut->getMessage()).size(), 4095u);
}

TEST(StringBufferMonitor, ReportsEveryHundredExisting) {
    DiagnosticCapture capture;
    // The monitor counts existing buffers, so they are kept here. Declared after the capture, they
    // are destroyed while the recorder is still installed.
    std::vector<std::unique_ptr<StringBuffer>> live;
    // Cross the current threshold and the one after it: exactly two lines.
    int target = StringBuffer::monitorThreshold() + 101;
    while (StringBuffer::existingCount() < target) live.emplace_back(new StringBuffer());
    int monitorLines = 0;
    // Other diagnostics may be in the list too, so only lines beginning with the monitor's prefix
    // count.
    for (const std::string& line : diagnostics)
        if (line.rfind("StringBuffer: no = ", 0) == 0) monitorLines++;
    EXPECT_EQ(monitorLines, 2);
}

TEST(TokenizerTest, SplitsAndThrowsAtEnd) {
    Tokenizer t("a, b");
    EXPECT_STREQ(t.nextToken(", "), "a");
    // The call without an argument still splits at both the comma and the blank, and skips the two
    // together.
    EXPECT_STREQ(t.nextToken(), "b");
    bool thrown = false;
    try {
        t.nextToken();
    } catch (NoSuchElementException* e) {
        delete e;
        thrown = true;
    }
    EXPECT_TRUE(thrown);
}
