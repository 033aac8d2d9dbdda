// Translation: the dictionary line format with its continuations, the order in which the
// dictionaries of the accepted languages are asked, and the outdated-translation notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/AcceptLanguage.h"
#include "web/Translate.h"

namespace {

// A null pointer from the dictionary becomes a marker text, so the table below can tell an absent
// key from one with nothing after its equals sign.
std::string lookup(const std::string& text, const std::string& key) {
    Dictionary dictionary;
    dictionary.parse(text);
    const std::string* value = dictionary.lookup(key);
    return value ? *value : "<none>";
}

// Blanks and tabs around the equals sign are dropped, those at the end of a value are kept. A
// backslash at the line end joins the next line as it stands, leading blanks included: "first ",
// "second" and " third" give "first second third".
TEST(TranslateTest, DictionaryLines) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"Name = Nom\n", "Name", "Nom"},
        {"Name=Nom", "Name", "Nom"},  // the last line needs no line end
        {"Name \t=\t  Nom  \n", "Name", "Nom  "},
        {"Translation outdated = Traduction ancienne\n", "Translation outdated",
         "Traduction ancienne"},
        {"Long = first \\\nsecond\\\n third\nNext = n\n", "Long", "first second third"},
        {"Long = first \\\nsecond\\\n third\nNext = n\n", "Next", "n"},
        {"Win = dows\r\nNext = n\r\n", "Win", "dows"},
        {"Cont = a\\\r\nb\r\n", "Cont", "ab"},
        {"Twice = one\nTwice = two\n", "Twice", "one"},
        {"Empty =\n", "Empty", ""},
        {"  Indented = x\n", "Indented", "<none>"},  // a key starts at the line's beginning
        {"NoEquals\n", "NoEquals", "<none>"},
        {"a = b = c\n", "a", "b = c"},
        {"End = last\\", "End", "last"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup(c.text, c.key), c.value) << c.text;
}

// Array order is order of preference: both dictionaries hold Name and the first answers, while
// Size is found only in the second. A key in neither stands as its own text.
TEST(TranslateTest, FirstDictionaryWithTheKeyWins) {
    Dictionary dictionaries[2];
    dictionaries[0].parse("Name = Nom\n");
    dictionaries[1].parse("Name = Name (default)\nSize = Taille\n");
    struct Case {
        const char* page;
        const char* expected;
    } cases[] = {
        {"<i18n>Name</i18n>: <i18n>Size</i18n>.", "Nom: Taille."},
        {"<i18n>Missing</i18n>", "Missing"},
        {"a <i18n>Name</i18n> <i18n>Name", "a Nom Name"},  // an unclosed tag is dropped
        {"<i18n></i18n>x", "x"},
        {"no marks", "no marks"},
    };
    for (const Case& c : cases) {
        std::string page = c.page;
        Translate::translateWith(dictionaries, 2, page);
        EXPECT_EQ(page, c.expected) << c.page;
    }
}

// The value of A holds A's own mark, so scanning inserted text again would replace it over and
// over.
TEST(TranslateTest, AValueIsNotTranslatedAgainAndAPageHasAtMost1000Texts) {
    Dictionary dictionary;
    dictionary.parse("A = <i18n>A</i18n>\nB = b\n");
    std::string page = "<i18n>A</i18n>";
    Translate::translateWith(&dictionary, 1, page);
    EXPECT_EQ(page, "<i18n>A</i18n>");

    page.clear();
    // One mark more than the limit: the first 1000 become b and the last keeps its tags.
    for (int i = 0; i < 1001; i++) page += "<i18n>B</i18n>";
    Translate::translateWith(&dictionary, 1, page);
    EXPECT_EQ(page, std::string(1000, 'b') + "<i18n>B</i18n>");
}

TEST(TranslateTest, OutdatedNotice) {
    // The link uses the file name alone, with _en put before the extension.
    EXPECT_EQ(std::string(Translate::outdatedNotice("/srv/http/about.html").cStr()),
              "\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n"
              "<tr><td><b><i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> "
              "<a href=\"about_en.html\"><i18n>original</i18n></a></td></tr>\n</table>\n");
    EXPECT_STREQ(Translate::outdatedNotice("/srv/http/.hidden").cStr(), "");
    // The only dot is in the directory name http.d; the file name head has no extension.
    EXPECT_STREQ(Translate::outdatedNotice("/srv/http.d/head").cStr(), "");
}

}  // namespace
