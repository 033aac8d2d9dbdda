// The path, word, hex digit and HTML helpers every layer shares: the path joiner with its slashes,
// the word splitter with its separators and bytes, the digit reader at the edges of the digit
// ranges, and the escaper for each character markup could use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/HexDigit.h"
#include "foundation/HtmlEscape.h"
#include "foundation/PathJoin.h"
#include "foundation/Words.h"

namespace {

using Words = std::vector<std::string>;

TEST(PathJoin, OneSlashBetweenDirectoryAndName) {
    struct Case {
        const char* dir;
        const char* name;
        const char* path;
    } cases[] = {
        {"/var/log", "log", "/var/log/log"},
        {"/var/log/", "log", "/var/log/log"},
        {"/var/log///", "sessions", "/var/log/sessions"},
        {"/", "log", "/log"},
        {"//", "log", "/log"},
        {"", "log", "/log"},
        {"relative", "a/b", "relative/a/b"},
        {"/spool", "", "/spool/"},
    };
    for (const Case& c : cases) EXPECT_EQ(paths::join(c.dir, c.name), c.path) << c.dir;
}

TEST(Words, RunsOfSeparatorsCountAsOneAndWordsStayAsWritten) {
    struct Case {
        std::string text;
        const char* separators;
        Words words;
    } cases[] = {
        {"", " \t", {}},
        {" \t  ", " \t", {}},
        {"-r -J", " \t", {"-r", "-J"}},
        {"\t -r\t\t-J  ", " \t", {"-r", "-J"}},
        {"'a b' \"c\"", " \t", {"'a", "b'", "\"c\""}},  // no quoting
        {"a\nb", " \t", {"a\nb"}},                      // a line end is no separator by default
        {"cancel\n", " \t\n", {"cancel"}},
        {"W1 W2\nnoop", " \t\n", {"W1", "W2", "noop"}},
        {std::string("x\0y z", 5), " \t", {std::string("x\0y", 3), "z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitWords(c.text, c.separators), c.words) << c.text;
}

TEST(HexDigit, DigitsOfEitherCaseAndNothingNextToTheirRanges) {
    struct Case {
        char c;
        int value;
    } cases[] = {
        {'0', 0},   {'9', 9},  {'A', 10}, {'F', 15},    {'a', 10},    {'f', 15},
        {'/', -1},  {':', -1}, {'@', -1}, {'G', -1},    {'`', -1},    {'g', -1},
        {'\0', -1}, {' ', -1}, {'x', -1}, {'\x80', -1}, {'\xC6', -1}, {'\xFF', -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hexValue(c.c), c.value) << int(c.c);
}

TEST(HtmlEscape, EveryMarkupCharacterIsEscapedAndOtherBytesKept) {
    EXPECT_EQ(htmlEscaped("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    EXPECT_EQ(htmlEscaped("&amp;"), "&amp;amp;");  // an escape is escaped again, never trusted
    EXPECT_EQ(htmlEscaped("M\xC3\xBCller\t1"), "M\xC3\xBCller\t1");
    EXPECT_EQ(htmlEscaped(std::string("a\0<", 3)), std::string("a\0&lt;", 6));
    std::string out = "<td>";
    appendHtmlEscaped(out, "<b>");
    EXPECT_EQ(out, "<td>&lt;b&gt;");
}

}  // namespace
