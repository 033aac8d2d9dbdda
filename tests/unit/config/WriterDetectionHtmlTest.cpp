// The writer table of the configuration page: which values each selection list offers, which
// one is selected, the exact markup, the row layout, escaping of the drive's texts, and the
// errors for a missing or non-integer item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "config/WriterTable.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

namespace {

// The writer's items are made in a configuration of the test's own, which the next test never
// sees.
class WriterTableHtml : public ::testing::Test {
protected:
    // The name is the first part of each item key, as in "device.T-1.CD". The inquiry text holds a
    // tag, an ampersand and quotes so that missing escaping would show up in the table.
    void SetUp() override {
        writer.name.assign("device.T-1");
        writer.device.assign("0,1,0");
        writer.inquiry.assign("ACME <b>DVD</b> & \"co\" 1.0");
    }

    // An Integer item of the writer whose editor value is `editor`.
    void addItem(const char* suffix, int editor) {
        // The default stays 0 and only the editor value gets the number, so a selected option
        // shows that the list follows the editor value.
        std::string key = std::string("device.T-1.") + suffix;
        config.addItem(new ConfigItem(key.c_str(), new Integer(0)));
        config.findItem(key.c_str())->setEditorValue(new Integer(editor));
    }

    // The option values offered after "-", and the selected one (0 when none).
    static std::string offered(const std::string& html, int* selected) {
        std::string values;
        *selected = 0;
        const std::string marker = "<option";
        for (size_t at = html.find(marker); at != std::string::npos;
             at = html.find(marker, at + 1)) {
            // The 8 is the length of the searched text: a blank, the five letters of value, the
            // equals sign and the quote. value thus points at the first digit, and the number runs
            // up to the next quote.
            size_t value = html.find(" value=\"", at) + 8;
            std::string number = html.substr(value, html.find('"', value) - value);
            // The "-" entry is left out before the test for selected, so a selected "-" and no
            // selection at all both give 0.
            if (number == "0") continue;
            // In this markup the word selected comes directly after the tag name and before the
            // value, so comparing the 9 characters there is enough.
            if (html.compare(at + marker.size(), 9, " selected") == 0)
                *selected = std::stoi(number);
            values += number + " ";
        }
        return values;
    }

    // own has to be declared before config, because members are initialized in this order and
    // config refers into it.
    PrivateContext own;
    Config& config = own.config;
    WriterRecord writer;
};

TEST_F(WriterTableHtml, OfferedValuesPerSuffix) {
    const std::string cdSpeeds = "1 2 4 6 8 10 12 16 20 24 28 32 36 40 44 48 52 56 60 64 ";
    struct Case {
        const char* suffix;
        int current;
        const char* values;
        int selected;
    };
    // A current value outside the list selects nothing instead of the nearest entry: 20 is past
    // the last writer number 19, and 3 is missing between the CD speeds 2 and 4. DVD-RAM does
    // offer 5, which the other DVD lists lack.
    const Case cases[] = {
        {"no", 3, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ", 3},
        {"no", 20, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ", 0},
        {"CD", 48, cdSpeeds.c_str(), 48},
        {"CD-R", 8, cdSpeeds.c_str(), 8},
        {"CD-RW", 3, cdSpeeds.c_str(), 0},  // not offered: nothing selected
        {"DVD", 16, "1 2 4 6 8 10 12 16 20 24 28 32 ", 16},
        {"DVD-R", 16, "1 2 4 6 8 10 12 16 ", 16},
        {"DVD-RW", 2, "1 2 4 6 8 10 12 16 ", 2},
        {"DVD+R", 0, "1 2 4 6 8 10 12 16 ", 0},
        {"DVD+RW", 1, "1 2 4 6 8 10 12 16 ", 1},
        {"DVD+R_DL", 20, "1 2 4 6 8 10 12 16 ", 0},
        {"DVD-RAM", 5, "1 2 3 4 5 6 7 8 ", 5},
    };
    for (const Case& c : cases) {
        std::string suffix = c.suffix;
        // The suffix "no" occurs twice, so the item is made only the first time and later just
        // gets a new editor value.
        if (!config.findItem(("device.T-1." + suffix).c_str())) addItem(c.suffix, 0);
        config.findItem(("device.T-1." + suffix).c_str())->setEditorValue(new Integer(c.current));
        std::string html = writerSpeedSelect(config, writer, c.suffix).cStr();
        // The start value -1 fits no row, so offered must have set the result.
        int selected = -1;
        EXPECT_EQ(offered(html, &selected), c.values) << c.suffix;
        EXPECT_EQ(selected, c.selected) << c.suffix << " " << c.current;
    }
}

TEST_F(WriterTableHtml, ExactMarkup) {
    addItem("DVD-RAM", 2);
    addItem("no", 1);
    EXPECT_STREQ(writerSpeedSelect(config, writer, "DVD-RAM").cStr(),
                 "<select name=\"device.T-1.DVD-RAM\" size=\"1\"><option value=\"0\">-</option>"
                 "<option value=\"1\">1x</option><option selected value=\"2\">2x</option>"
                 "<option value=\"3\">3x</option><option value=\"4\">4x</option>"
                 "<option value=\"5\">5x</option><option value=\"6\">6x</option>"
                 "<option value=\"7\">7x</option><option value=\"8\">8x</option></select>\n");
    std::string numbers = writerSpeedSelect(config, writer, "no").cStr();
    EXPECT_NE(numbers.find("<option selected value=\"1\">1</option>"), std::string::npos);
}

TEST_F(WriterTableHtml, Errors) {
    EXPECT_EQ(thrownText([&] { writerSpeedSelect(config, writer, "CD"); }),
              "device.T-1.CD does not exist");
    // The item now exists but holds a String. The text "48" would be a fine speed, yet it is the
    // type that counts.
    config.addItem(new ConfigItem("device.T-1.CD", new String("48")));
    EXPECT_EQ(thrownText([&] { writerSpeedSelect(config, writer, "CD"); }), "Integer expected");
}

TEST_F(WriterTableHtml, RowsInColumnOrderWithEscapedTexts) {
    const char* const suffixes[] = {"no",     "CD",    "CD-R",     "CD-RW",  "DVD",    "DVD-R",
                                    "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};
    for (const char* suffix : suffixes) addItem(suffix, 0);
    ScopedSettings& settings = own.settings;
    // Both records hold the same writer, so the table must consist of two equal rows.
    settings.field(config.writers[0], writer).field(config.writers[1], writer);
    settings.field(config.writerCount, 2);
    std::string html = writerTable(config).cStr();

    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    std::string row = "<tr>";
    // Thirteen columns are the eleven lists plus the inquiry text and the device address.
    for (int column = 0; column < 13; column++) {
        row += cell;
        if (column == 1) {
            row += "ACME &lt;b&gt;DVD&lt;/b&gt; &amp; &quot;co&quot; 1.0";
        } else if (column == 2) {
            row += "0,1,0";
        } else {
            // The two text columns shift the index by two: column 3 takes suffixes[1], "CD", and
            // column 12 takes suffixes[10], "DVD-RAM". Column 0 is the writer number.
            const char* suffix = suffixes[column == 0 ? 0 : column - 2];
            row += writerSpeedSelect(config, writer, suffix).cStr();
        }
        row += "</td>";
    }
    row += "</tr>";
    EXPECT_EQ(html, row + row);
}

}  // namespace
