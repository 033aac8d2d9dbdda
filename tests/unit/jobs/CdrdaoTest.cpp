// The cdrdao output parser: golden files replayed through a real child and the line reader
// (cdrdao redraws its progress with a trailing CR), and a table of single lines.
// Regenerate the expected state of the golden files with RIZ_UPDATE_GOLDEN=1 (then review it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "jobs/Cdrdao.h"
#include "tests/support/GoldenCases.h"
#include "tests/support/LogDirFixture.h"
#include "tests/support/ScopedSettings.h"

namespace {

namespace fs = std::filesystem;

// Checks how Cdrdao turns cdrdao's output into progress numbers, an error text and the data-track
// flag of a MediumRecord. Golden inputs travel through a child process and readLine, and replay
// prints the state they leave as text for checkGoldenCases. The single-line tests start no child
// and hand their text straight to examineLine, reading the results through the same getters.
const std::string goldenDir = std::string(RIZ_SOURCE_DIR) + "/tests/unit/jobs/golden/cdrdao";

// The child starts of the parser need the private log directory.
class CdrdaoTest : public LogDirFixture {};

// Streaming a null char pointer is undefined behaviour, and getErrorText gives null until an error
// line has come, so null gets a word of its own.
const char* orNull(const char* text) {
    return text ? text : "null";
}

// The record is declared before the parser, so it outlives the pointer the parser was given.
std::string replay(const std::string& inputPath) {
    MediumRecord medium;
    Cdrdao c("/bin/cat", &medium);
    c.addArg("%s", inputPath.c_str());
    c.start(nullptr, false);
    std::ostringstream out;
    while (c.readLine(10)) {
        // The flag belongs to the line just read, not to the run: SingleLines expects it false
        // again once another kind of line follows a progress line.
        if (c.isProgressSeen())
            out << "event progress " << c.getWrittenMB() << " of " << c.getTotalMB() << " buffer "
                << c.getBufferFill() << "\n";
    }
    out << "progress written " << c.getWrittenMB() << " total " << c.getTotalMB() << " buffer "
        << c.getBufferFill() << " seen " << c.isProgressSeen() << "\n";
    out << "medium firstTrackIsData " << medium.firstTrackIsData << "\n";
    out << "error " << orNull(c.getErrorText()) << "\n";
    return out.str();
}

TEST_F(CdrdaoTest, GoldenRunsDeriveTheRecordedState) {
    riz_test::checkGoldenCases(goldenDir, [](const riz_test::GoldenCase&,
                                             const std::string& input) { return replay(input); });
}

struct LineCase {
    const char* line;
    bool progress;
    int written, total, buffer;  // expected after the line (the state before: 7 of 9, 55%)
    int firstTrackIsData;
};

TEST_F(CdrdaoTest, SingleLines) {
    const LineCase cases[] = {
        {"Wrote 10 of 633 MB (Buffer  87%).", true, 10, 633, 87, 0},
        {"Wrote 10 of 633 MB (Buffers  87%  98%).", true, 10, 633, 87, 0},
        {"Wrote 15 of 15 MB.", true, 15, 15, 100, 0},
        {"Wrote 282528 blocks. Buffer fill min 93%/max 100%.", false, 7, 9, 55, 0},
        {" 1      DATA    4      00:00:00(     0)     00:21:65(  1640)", false, 7, 9, 55, 1},
        {" 2      DATA    4      00:21:65(  1640)     00:21:65(  1640)", false, 7, 9, 55, 0},
        {" 1      AUDIO   0      00:00:00(     0)     03:00:00( 13500)", false, 7, 9, 55, 0},
        {"Leadout DATA    4      00:21:65(  1640)", false, 7, 9, 55, 0},
        {"Writing track 01 (mode MODE1/MODE1 )...", false, 7, 9, 55, 0},
    };
    for (const LineCase& lc : cases) {
        SCOPED_TRACE(lc.line);
        MediumRecord medium;
        Cdrdao c("/bin/true", &medium);
        // This priming line sets 7, 9 and 55, so a case shows whether its own line left the
        // numbers alone. "Wrote 15 of 15 MB." must give a buffer of 100, not the stale 55.
        c.examineLine("Wrote 7 of 9 MB (Buffer  55%).");
        c.examineLine(lc.line);
        EXPECT_EQ(c.isProgressSeen(), lc.progress);
        EXPECT_EQ(c.getWrittenMB(), lc.written);
        EXPECT_EQ(c.getTotalMB(), lc.total);
        EXPECT_EQ(c.getBufferFill(), lc.buffer);
        EXPECT_EQ(medium.firstTrackIsData, lc.firstTrackIsData);
    }
}

TEST_F(CdrdaoTest, KeepsTheFirstErrorAndWorksWithoutMediumRecord) {
    Cdrdao c("/bin/true", nullptr);
    EXPECT_EQ(c.getErrorText(), nullptr);
    // Without a record there is nowhere to store the data-track flag; the line has to pass without
    // touching the null pointer.
    c.examineLine(" 1      DATA    4      00:00:00(     0)     00:21:65(  1640)");
    c.examineLine("ERROR: Power calibration failed.");
    c.examineLine("ERROR: Writing failed.");
    EXPECT_STREQ(c.getErrorText(), "Power calibration failed.");

    Cdrdao longError("/bin/true", nullptr);
    // The 5000 characters exceed the limit, so the stored text must be cut to errorTextLength
    // characters, the "ERROR: " prefix not counted.
    longError.examineLine(("ERROR: " + std::string(5000, 'e')).c_str());
    EXPECT_EQ(std::string(longError.getErrorText()), std::string(Cdrdao::errorTextLength, 'e'));
}

}  // namespace
