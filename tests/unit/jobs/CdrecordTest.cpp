// The cdrecord output parser: golden files (captured output replayed through a real child, its
// pipe and the line reader, beside the state the parser must derive), a table of line sequences
// for the single rules and their order, and the runs that must be stopped before writing.
// Regenerate the expected state of the golden files with RIZ_UPDATE_GOLDEN=1 (then review it).
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "jobs/Cdrecord.h"
#include "tests/support/GoldenCases.h"
#include "tests/support/LogDirFixture.h"
#include "tests/support/ScopedSettings.h"

namespace {

namespace fs = std::filesystem;

// Checks what Cdrecord derives from cdrecord's output lines and which lines make it throw. Golden
// inputs run through cat, readLine and the parser, and report prints the resulting state as text
// to compare. The rule table skips the child and feeds lines to examineLine, one new parser and
// MediumRecord per case, so the order of lines within a case is part of what is tested. The
// remaining tests start real children to check stopping and end of output, or construct the parser
// from a settings snapshot.
const std::string goldenDir = std::string(RIZ_SOURCE_DIR) + "/tests/unit/jobs/golden/cdrecord";

// Exceptions are thrown here as heap pointers, so whoever catches one must delete it. The guard
// does so on return, after the message has been copied into the returned string.
std::string messageOf(Exception* e) {
    std::unique_ptr<Exception> guard(e);
    return e->getMessage();
}

// The child starts of the parser need the private log directory.
class CdrecordTest : public LogDirFixture {};

// ---- golden files --------------------------------------------------------------------------

std::string hex(int code) {
    // Negative codes mean that nothing was recorded and stay decimal: -1 prints as -1, while 0x3A
    // prints as 0x3A and 5 as 0x05.
    if (code < 0) return std::to_string(code);
    char text[16];
    snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// Null and empty text must stay distinguishable: a null first failure text means no failure was
// noted, an empty one a failure that came without a usable description.
std::string quoted(const char* text) {
    return text ? "\"" + std::string(text) + "\"" : "null";
}

// Everything the parser derived, one fact a line, in a fixed order.
std::string report(const Cdrecord& c, const MediumRecord* m, const std::string& events,
                   const std::string& exception) {
    // The labels, their order and the number format are the golden files' format, so a change to
    // this text shows up as a difference in the recorded cases.
    std::ostringstream out;
    out << events;
    out << "exception " << (exception.empty() ? "none" : exception) << "\n";
    out << "firstFailedText " << quoted(c.getFirstFailedText()) << "\n";
    out << "commands first " << hex(c.getFirstFailedCommand()) << " last "
        << hex(c.getLastFailedCommand()) << " current " << hex(c.getCurrentCommand()) << "\n";
    out << "sense key " << c.getSenseKey() << " code " << hex(c.getSenseCode()) << " qual "
        << hex(c.getSenseQualifier()) << "\n";
    out << "unit ready " << c.isUnitReady() << " becomingReady " << c.isBecomingReady()
        << " mediumNotPresent " << c.isMediumNotPresent() << " noSuchDevice " << c.isNoSuchDevice()
        << "\n";
    out << "tray " << c.getTrayState() << " closed " << c.isTrayClosed() << " noMedium "
        << c.hasNoMedium() << " noMediumTrayOpen " << c.isNoMediumTrayOpen() << "\n";
    out << "flags cannotReadTOC " << c.cannotReadTOC() << " cannotReadSessionOffset "
        << c.cannotReadSessionOffset() << " fixating " << c.isFixating() << " mayNotFit "
        << c.mayNotFitDetected() << "\n";
    out << "progress written " << c.getWrittenMB() << " total " << c.getTotalMB() << " completed "
        << c.getCompletedMB() << " current " << c.getCurrentTrackMB() << " fifo " << c.getFifoFill()
        << "\n";
    out << "fixation seconds " << c.getEstimatedFixationSeconds() << "\n";
    // m is null when the case asks for a run without a record; the report then says so instead of
    // reading through it.
    if (m) {
        out << "medium total " << m->totalBlocks << " free " << m->freeBlocks << " remaining "
            << m->remainingBlocks << " secsize " << m->sectorSize << " single " << m->singleSession
            << " erasable " << m->erasable << " manuf " << m->manufacturerIndex << " speed "
            << m->writeSpeed << "\n";
    } else {
        out << "medium none\n";
    }
    for (int code = 0; code < SenseTable::commandCount; code++) {
        const SenseTable::Entry* e = c.getCommands().entry(code);
        // Entries without sense key, completions and text are left out, which keeps the report to
        // commands the run touched. A command that was merely issued has sense key 0, as the 0x12
        // rule case expects, and is therefore listed.
        if (e->senseKey == -1 && e->completions == 0 && !e->text) continue;
        out << "command " << hex(code) << " key " << e->senseKey << " code " << hex(e->senseCode)
            << " qual " << hex(e->qualifier) << " done " << e->completions << " text "
            << quoted(c.getCommands().text(code)) << "\n";
    }
    return out.str();
}

using riz_test::GoldenCase;

// Replays the captured bytes through cat, so they reach the parser exactly as a tool's output
// does: over a pipe, split by the line reader (CR and backspace redraws included).
std::string replay(const GoldenCase& gc, const std::string& inputPath) {
    MediumRecord medium;
    // The parser gets null for such a case while the local record stays as constructed; the blocks
    // events below read that local record either way.
    MediumRecord* m = gc.given.count("no medium record") ? nullptr : &medium;
    Cdrecord c("/bin/cat", m);
    c.addArg("%s", inputPath.c_str());
    // This has to precede the first line, because the parser consults it when it meets the warning
    // that data may not fit.
    c.setOverburnAllowed(gc.given.count("overburn") ? 1 : 0);
    c.start(nullptr, false);
    std::string events, exception;
    // A throw ends the reading but not the report: the events gathered so far and the state at
    // that moment are part of the expected result.
    try {
        while (c.readLine(10)) {
            // The line kind describes just the line returned by this readLine, so it must be
            // looked at before the next one is read.
            if (c.getLineKind() == Cdrecord::blocksLine)
                events += "event blocks " + std::to_string(medium.totalBlocks) + " " +
                          std::to_string(medium.freeBlocks) + " " +
                          std::to_string(medium.remainingBlocks) + "\n";
            if (c.getLineKind() == Cdrecord::progressLine)
                events += "event progress " + std::to_string(c.getWrittenMB()) + " of " +
                          std::to_string(c.getTotalMB()) + " fifo " +
                          std::to_string(c.getFifoFill()) + "\n";
        }
    } catch (Exception* e) {
        exception = messageOf(e);
    }
    return report(c, m, events, exception);
}

TEST_F(CdrecordTest, GoldenRunsDeriveTheRecordedState) {
    riz_test::checkGoldenCases(goldenDir, replay);
}

// ---- single rules, as line sequences -------------------------------------------------------

struct RuleCase {
    const char* name;
    // Fed in this order to one parser; an expected exception must come from the last of them.
    std::vector<std::string> lines;
    std::function<void(MediumRecord&, Cdrecord&)> given;  // set-up before the lines, may be null
    std::string exception;                                // expected from the last line, or ""
    // Runs after the lines, also when the last one threw; null where the exception text is the
    // whole expectation.
    std::function<void(const MediumRecord&, const Cdrecord&)> check;
};

// Current equals total here, which the fixation estimate takes as a blank medium; in the next
// constant 300000 of 359849 marks a used one.
const char* blocksBlank = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 171554";
const char* blocksUsed = "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 100000";

std::vector<RuleCase> ruleCases() {
    return {
        {"blocks line fills the record and is line kind 1",
         {blocksBlank},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.totalBlocks, 359849);
             EXPECT_EQ(m.freeBlocks, 359849);
             EXPECT_EQ(m.remainingBlocks, 171554);
             EXPECT_EQ(c.getLineKind(), Cdrecord::blocksLine);
         }},
        {"line kind is reset by the next line",
         {blocksBlank, "Current Secsize: 2352"},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             // If the kind stuck, a reader such as replay would report the blocks event again for
             // each line that follows.
             EXPECT_EQ(c.getLineKind(), Cdrecord::otherLine);
             EXPECT_EQ(m.sectorSize, 2352);
         }},
        {"single session at 16x on a blank write-once medium",
         {blocksBlank,
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session."},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.singleSession, 1);
             EXPECT_EQ(m.writeSpeed, 16);
             // The integer division comes first: 150 / 16 gives 9, and 9 * 140 / 100 gives 12.
             // Multiplying first would give 13.
             EXPECT_EQ(c.getEstimatedFixationSeconds(), 12);  // 150 / 16 * 140 / 100
         }},
        {"single session at 16x on a blank rewritable medium",
         {"  Is erasable", blocksBlank,
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session."},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.erasable, 1);
             // Again 150 / 16 is cut to 9 before the larger factor for rewritable media applies:
             // 1980 / 100 gives 19. Multiplying first would give 20.
             EXPECT_EQ(c.getEstimatedFixationSeconds(), 19);  // 9 * 220 / 100
         }},
        {"speed 0 counts as 1",
         {blocksBlank,
          "Starting to write CD/DVD at speed   0.0 in real TAO mode for single session."},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.writeSpeed, 1);
             // A speed of 0 would otherwise be a division by zero in the estimate; with 1 it
             // becomes 150 * 140 / 100 = 210.
             EXPECT_EQ(c.getEstimatedFixationSeconds(), 210);
         }},
        {"a negative speed counts as 1 as well",
         {blocksBlank, "Starting to write CD/DVD at speed -4 in real TAO mode for single session."},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.writeSpeed, 1);
             // Taken as it stands, -4 would make the estimate negative. This line also gives the
             // speed without decimals, and it must still be read.
             EXPECT_EQ(c.getEstimatedFixationSeconds(), 210);
         }},
        {"a later session has the shorter lead-in, multi session clears single session",
         {blocksUsed,
          "Starting to write CD/DVD at speed  10.0 in real TAO mode for multi session."},
         [](MediumRecord& m, Cdrecord&) { m.singleSession = 1; },
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             // The set-up put this to 1, so the check fails unless the multi session line really
             // clears it.
             EXPECT_EQ(m.singleSession, 0);
             EXPECT_EQ(c.getEstimatedFixationSeconds(), 12);  // 90 / 10 * 140 / 100
         }},
        {"multi session with 11249 blocks left restarts without multi session",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    4 seconds."},
         nullptr,
         "restartWithoutMulti",
         nullptr},
        {"multi session with 11250 blocks left goes on",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11250",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    4 seconds."},
         nullptr,
         "",
         nullptr},
        {"single session with few blocks left goes on",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 100",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
          "Last chance to quit, starting real write in    4 seconds."},
         nullptr,
         "",
         nullptr},
        {"data that may not fit stops the run at the last chance",
         {"wodim: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write in    4 seconds."},
         nullptr,
         "may not fit",
         [](const MediumRecord&, const Cdrecord& c) {
             // The reason is kept in the parser as well as thrown, so it can still be read once
             // the exception is gone.
             EXPECT_STREQ(c.getFirstFailedText(), "may not fit");
         }},
        {"may not fit wins over the multi-session restart",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 10",
          "wodim: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write in    4 seconds."},
         nullptr,
         "may not fit",
         nullptr},
        {"with overburning allowed may not fit is no error",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 12000",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
          "wodim: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write in    4 seconds."},
         [](MediumRecord&, Cdrecord& c) { c.setOverburnAllowed(1); },
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // The permission keeps the warning from being noted at all, rather than merely
             // suppressing the exception at the last chance line.
             EXPECT_FALSE(c.mayNotFitDetected());
             EXPECT_EQ(c.getFirstFailedText(), nullptr);
         }},
        {"two tracks: a complete one and one in progress without fifo",
         {"Track 01: data   100 MB        ", "Track 02: audio  200 MB (20:00.00) no preemp",
          "Track 01:  100 of  100 MB written (fifo  99%) [buf  97%]  16.0x.",
          "Track 02:   10 of  200 MB written."},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             EXPECT_EQ(c.getCompletedMB(), 100);
             EXPECT_EQ(c.getCurrentTrackMB(), 10);
             // Written is the completed tracks plus the one in progress, 100 + 10; the total of
             // 300 comes from the two size lines, 100 + 200.
             EXPECT_EQ(c.getWrittenMB(), 110);
             EXPECT_EQ(c.getTotalMB(), 300);
             // A progress line without a fifo part counts as a full fifo; the 99 of the track
             // before must not be carried over.
             EXPECT_EQ(c.getFifoFill(), 100);
             EXPECT_EQ(c.getLineKind(), Cdrecord::progressLine);
         }},
        {"a finished track clears the track in progress",
         {"Track 01:   99 of  100 MB written (fifo  42%).",
          "Track 01:  100 of  100 MB written (fifo  99%)."},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // On reaching its size the track moves from the current to the completed amount.
             // Keeping the earlier 99 here would count it twice, giving 199 MB written.
             EXPECT_EQ(c.getCurrentTrackMB(), 0);
             EXPECT_EQ(c.getCompletedMB(), 100);
             EXPECT_EQ(c.getFifoFill(), 99);
         }},
        {"a track of unknown length is no progress line and no size",
         {"Track 01: data  unknown length", "Track 01:    5 MB written (fifo 100%)."},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // With no size known the 5 MB are not counted either, so written can't exceed the
             // total.
             EXPECT_EQ(c.getTotalMB(), 0);
             EXPECT_EQ(c.getWrittenMB(), 0);
             EXPECT_EQ(c.getLineKind(), Cdrecord::otherLine);
         }},
        {"absurd sizes saturate instead of overflowing",
         {"Track 01: data 2147483647 MB", "Track 02: data 2147483647 MB",
          "Track 01: 2147483647 of 2147483647 MB written (fifo 1%).",
          "Track 02: 2147483647 of 2147483647 MB written (fifo 1%).",
          "Track 03: 2147483646 of 2147483647 MB written (fifo 1%)."},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // Two tracks of 2147483647 MB add up to 4294967294, beyond what an int holds, so the
             // sum must stop at INT_MAX.
             EXPECT_EQ(c.getTotalMB(), INT_MAX);
             EXPECT_EQ(c.getCompletedMB(), INT_MAX);
             // Completed is already at INT_MAX when the third track adds its 2147483646 in
             // progress, so this sum needs the limit as well.
             EXPECT_EQ(c.getWrittenMB(), INT_MAX);
         }},
        {"sense data of a command with a description",
         {"CDB:  25 00 00 00 00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // The table is indexed by the first byte of the CDB line, here 0x25; the sense lines
             // after it are booked on that command.
             const SenseTable::Entry* e = c.getCommands().entry(0x25);
             EXPECT_EQ(e->senseKey, 2);
             EXPECT_EQ(e->senseCode, 0x3A);
             EXPECT_EQ(e->qualifier, 2);
             EXPECT_STREQ(c.getCommands().text(0x25), "medium not present - tray open");
             EXPECT_EQ(c.getFirstFailedCommand(), 0x25);
             EXPECT_EQ(c.getLastFailedCommand(), 0x25);
             EXPECT_STREQ(c.getFirstFailedText(), "medium not present - tray open");
             EXPECT_FALSE(c.hasNoMedium()) << "only TEST UNIT READY tells about the medium";
             // -1 stands for a tray about which nothing has been learnt yet, as opposed to the 0
             // and 1 expected in other cases.
             EXPECT_EQ(c.getTrayState(), -1);
         }},
        {"TEST UNIT READY without medium and an open tray",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
          "cmd finished after 0.001s timeout 40s"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             EXPECT_TRUE(c.hasNoMedium());
             // Sense code 0x3A with qualifier 0x02, reported for command 0x00, gives tray state 1,
             // open.
             EXPECT_EQ(c.getTrayState(), 1);
             EXPECT_TRUE(c.isNoMediumTrayOpen());
             EXPECT_TRUE(c.isMediumNotPresent());
             EXPECT_FALSE(c.isUnitReady()) << "a finish with sense data does not count";
         }},
        {"TEST UNIT READY without medium and a closed tray",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // Qualifier 0x01 instead of 0x02 is what separates a closed tray from an open one;
             // the sense code is the same.
             EXPECT_TRUE(c.isTrayClosed());
             EXPECT_FALSE(c.isNoMediumTrayOpen());
         }},
        {"a command issued again is reset but keeps its completions",
         {"CDB:  00 00 00 00 00 00", "cmd finished after 0.001s timeout 40s",
          "CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
          "cmd finished after 0.001s timeout 40s", "CDB:  00 00 00 00 00 00",
          "cmd finished after 0.001s timeout 40s"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // Three finishes but two completions: the first counts, the second follows sense data
             // and does not, the third counts because issuing the command again cleared that data.
             // The reset must therefore spare the counter.
             EXPECT_EQ(c.getCommands().entry(0)->completions, 2);
             EXPECT_TRUE(c.isUnitReady());
             EXPECT_FALSE(c.isBecomingReady());
             // The description is emptied by the reissue too; otherwise the old text would seem to
             // belong to the successful attempt.
             EXPECT_STREQ(c.getCommands().text(0), "");
             EXPECT_EQ(c.getFirstFailedCommand(), 0) << "the first failure is remembered";
         }},
        {"becoming ready",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // Sense key 2 alone doesn't tell the two states apart: code 0x04 with qualifier 0x01
             // means becoming ready, code 0x3A a missing medium.
             EXPECT_TRUE(c.isBecomingReady());
             EXPECT_FALSE(c.isMediumNotPresent());
         }},
        {"a code above 255 selects no command",
         {"CDB:  12 00 00 00 60 00", "CDB: 1FF", "cmd finished after 0.001s timeout 40s",
          "Sense Key: 0x3 Medium Error", "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // 0x1FF is 511 and lies outside the table. The command before it is dropped as well,
             // or the finish and sense lines that follow would be booked on 0x12.
             EXPECT_EQ(c.getCurrentCommand(), -1);
             const SenseTable::Entry* e = c.getCommands().entry(0x12);
             EXPECT_EQ(e->completions, 0);
             EXPECT_EQ(e->senseKey, 0);
             EXPECT_EQ(c.getFirstFailedCommand(), -1);
             EXPECT_EQ(c.getFirstFailedText(), nullptr);
             // The parser's own copy of the sense data is updated even when no command is selected
             // to receive it.
             EXPECT_EQ(c.getSenseKey(), 3);
         }},
        {"first and last failed commands differ, descriptions of one command add up",
         {"CDB:  54 01 00 00 00 00 00 00 00 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0",
          "CDB:  2A 00 00 00 21 C0 00 00 1B 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
          "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // The first failure stays fixed while the last one follows each new failing command,
             // so the original cause survives the errors it sets off.
             EXPECT_EQ(c.getFirstFailedCommand(), 0x54);
             EXPECT_EQ(c.getLastFailedCommand(), 0x2A);
             EXPECT_STREQ(c.getFirstFailedText(), "power calibration area error");
             EXPECT_TRUE(c.firstFailureIsPowerCalibration());
             // A second description for the same issue of a command is appended without a
             // separator, whereas the sense numbers are overwritten, so the qualifier is the later
             // 9.
             EXPECT_STREQ(c.getCommands().text(0x2A), "write errorwrite error - loss of streaming");
             EXPECT_EQ(c.getCommands().entry(0x2A)->qualifier, 9);
         }},
        {"a power calibration error after the first failure is not the run's failure",
         {"CDB:  2A 00 00 00 21 C0 00 00 1B 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", "CDB:  54 01 00 00 00 00 00 00 00 00",
          "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             EXPECT_STREQ(c.getFirstFailedText(), "write error");
             // The question concerns the first failure, 0x2A with a write error; the 0x73 that
             // arrives later for 0x54 must not change the answer.
             EXPECT_FALSE(c.firstFailureIsPowerCalibration());
         }},
        {"a description is cut to 44 characters",
         {"CDB:  2A 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x0C Qual 0x00 (" + std::string(50, 'd') + ") Fru 0x0"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // 50 characters go in and 44 remain; the rest is dropped without an error.
             EXPECT_EQ(std::string(c.getCommands().text(0x2A)), std::string(44, 'd'));
         }},
        {"a closing parenthesis before the opening one gives no description",
         {"CDB:  2A 00", "Sense Key: 0x3", "Sense Code: 0x0C Qual 0x00 ) no (text"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) {
             // Taking the length from the wrong order of parentheses would give a negative count,
             // so the text stays empty. The failure itself still counts, which is why the first
             // failure text is empty rather than null.
             EXPECT_STREQ(c.getCommands().text(0x2A), "");
             EXPECT_STREQ(c.getFirstFailedText(), "");
             EXPECT_EQ(c.getCommands().entry(0x2A)->senseKey, 3);
         }},
        {"the tray state of the mode sense data is taken once",
         {"Mode Sense Data 00 00 03", "Mode Sense Data 00 00 02"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) { EXPECT_EQ(c.getTrayState(), 1); }},
        {"a zero in the mode sense data leaves the tray unknown",
         {"Mode Sense Data 00 00 00", "Mode Sense Data 00 00 02"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) { EXPECT_EQ(c.getTrayState(), 0); }},
        {"erasable follows the last line",
         {"  Is erasable", "  Is not erasable"},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord&) { EXPECT_EQ(m.erasable, 0); }},
        {"ATIP values and flags of query runs",
         {"Manuf. index: 9", "wodim: Cannot read session offset", "wodim: Cannot read TOC/PMA",
          "Fixating...", "wodim: No such device or address. Cannot open '0,0,0'."},
         nullptr,
         "",
         [](const MediumRecord& m, const Cdrecord& c) {
             EXPECT_EQ(m.manufacturerIndex, 9);
             EXPECT_TRUE(c.cannotReadSessionOffset());
             // This line names TOC and PMA together and must not be confused with the session
             // offset line before it, which sets a flag of its own.
             EXPECT_TRUE(c.cannotReadTOC());
             EXPECT_TRUE(c.isFixating());
             EXPECT_TRUE(c.isNoSuchDevice());
         }},
        {"Fixating must start the line",
         {"  Fixating... later"},
         nullptr,
         "",
         [](const MediumRecord&, const Cdrecord& c) { EXPECT_FALSE(c.isFixating()); }},
        {"the first matching rule decides: a blocks line is not searched further",
         {"Blocks total: 1 Blocks current: 1 Blocks remaining: 1 Cannot read first writable "
          "address"},
         nullptr,
         "",
         nullptr},
        {"the first writable address cannot be read",
         {"wodim: Cannot read first writable address"},
         nullptr,
         "can't read first writable address",
         nullptr},
        {"the drive asks for a reload",
         {"Re-load disk and hit <CR>"},
         nullptr,
         "Hardware error. Try again!",
         nullptr},
        {"a high speed medium in a low speed writer",
         {"wodim: Trying to use high speed medium on low speed writer."},
         nullptr,
         "Trying to use high speed medium on low speed writer.",
         nullptr},
    };
}

TEST_F(CdrecordTest, RulesTable) {
    for (const RuleCase& rc : ruleCases()) {
        SCOPED_TRACE(rc.name);
        MediumRecord medium;
        // The program is never started here; examineLine works on the text alone, so any path
        // would do.
        Cdrecord c("/bin/true", &medium);
        // The set-up comes before the first line because it supplies what the lines must change or
        // obey, such as a session flag or the overburn permission.
        if (rc.given) rc.given(medium, c);
        std::string exception;
        for (size_t i = 0; i < rc.lines.size(); i++) {
            try {
                c.examineLine(rc.lines[i].c_str());
            } catch (Exception* e) {
                exception = messageOf(e);
                // The last line has index size - 1, so i + 1 must equal the size; a throw from an
                // earlier line would hide that the expected rule was not reached.
                EXPECT_EQ(i + 1, rc.lines.size()) << "thrown early: " << exception;
                break;
            }
        }
        // An empty expectation is checked too, so an unexpected throw fails the case even when it
        // has no check function.
        EXPECT_EQ(exception, rc.exception);
        if (rc.check) rc.check(medium, c);
    }
}

TEST_F(CdrecordTest, WithoutMediumRecordOnlyTheParserStateChanges) {
    Cdrecord c("/bin/true", nullptr);
    const char* lines[] = {blocksUsed,
                           "Current Secsize: 2048",
                           "  Is erasable",
                           "Manuf. index: 3",
                           "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi "
                           "session.",
                           "Last chance to quit, starting real write in    4 seconds.",
                           "Track 01:    1 of    3 MB written (fifo  50%)."};
    // An exception would fail the test: lines that fill the record, and the last chance line that
    // may compare against it, must cope with its absence.
    for (const char* line : lines) c.examineLine(line);
    // With a record the used medium at speed 16 would give 90 / 16 = 5, then 5 * 140 / 100 = 7.
    // Without one the initial estimate has to stay.
    EXPECT_EQ(c.getEstimatedFixationSeconds(), Cdrecord::initialFixationSeconds);
    EXPECT_EQ(c.getLineKind(), Cdrecord::progressLine);
    EXPECT_EQ(c.getFifoFill(), 50);
}

// ---- runs of a real child ------------------------------------------------------------------

// The countdown arrives as backspace redraws without a line end: the first redraw delivers the
// line, and the child is stopped and reaped before it could write.
TEST_F(CdrecordTest, RestartStopsTheChildBeforeItWrites) {
    MediumRecord medium;
    Cdrecord c("/bin/sh", &medium);
    c.addArg("-c");
    // The script is passed as the argument of %s, so its own characters are not read as a format.
    // The 5000 blocks it reports are below the 11250 a multi session needs, which triggers the
    // restart.
    c.addArg("%s",
             "printf 'Blocks total: 359849 Blocks current: 20000 Blocks remaining: 5000\\n'; "
             "printf 'Starting to write CD/DVD at speed  16.0 in real TAO mode for multi "
             "session.\\n'; "
             "printf 'Last chance to quit, starting real write in    4 seconds.'; "
             "printf '\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b'; sleep 60; echo written");
    c.start(nullptr, false);
    std::string exception;
    try {
        // The body is empty because the parsing happens inside readLine; the loop ends with the
        // exception, or with null if the child ran to its end.
        while (c.readLine(30)) {
        }
    } catch (Exception* e) {
        exception = messageOf(e);
    }
    EXPECT_EQ(exception, "restartWithoutMulti");
    // The shell would still be in its sleep of 60 seconds, so a result made of SIGTERM shows that
    // it was ended by the signal and did not reach its last echo.
    EXPECT_EQ(c.getResult(), Process::resultSignalBase + SIGTERM);
}

TEST_F(CdrecordTest, EndOfOutputPassesThrough) {
    Cdrecord c("/bin/echo", nullptr);
    c.addArg("%s", "Fixating...");
    c.start(nullptr, false);
    EXPECT_STREQ(c.readLine(10), "Fixating...");
    // readLine hands the line to the parser before returning it, so the flag is already set here.
    EXPECT_TRUE(c.isFixating());
    // Null marks the end of the output; after it the child's exit status can be read, 0 for echo.
    EXPECT_EQ(c.readLine(10), nullptr);
    EXPECT_EQ(c.getResult(), 0);
}

TEST_F(CdrecordTest, WriterConstructorUsesTheToolPathAndTheWritersDevice) {
    PrivateContext own;
    // With simulation off, the program is expected to come from cdrecordInternalPath, set next.
    own.settings.set("simulation", false);
    own.settings.set("cdrecordInternalPath", "/usr/bin/cdrecord");
    WriterRecord& writer = own.config.writers[2];
    WriterRecord onBus2 = writer;
    onBus2.device.assign("1,2,0");
    // A count of 3 makes index 2 the last valid writer and 3 the first invalid one, which the loop
    // at the end relies on.
    own.settings.field(writer, onBus2).field(own.config.writerCount, 3);
    // The snapshot must be taken between the two rounds of changes: it has to hold device 1,2,0
    // and the first path, not the values set below.
    ConfigSnapshotPtr jobSettings = own.context.settings();
    // A later change of the writer table or of the tool's path is not the job's.
    WriterRecord elsewhere = onBus2;
    elsewhere.device.assign("9,9,9");
    own.settings.field(writer, elsewhere);
    own.settings.set("cdrecordInternalPath", "/elsewhere/cdrecord");
    MediumRecord medium;
    {
        Cdrecord c(*jobSettings, 2, &medium);
        EXPECT_STREQ(c.getProgram(), "/usr/bin/cdrecord");
        EXPECT_STREQ(c.getArg(1), "dev=1,2,0");
        // The count includes argument 0, so 2 means that the constructor added the device and
        // nothing else.
        EXPECT_EQ(c.getArgCount(), 2);
        EXPECT_EQ(c.getMedium(), &medium);
    }
    // Outside the writers of the settings, even where the table has room.
    for (int index : {-1, 3, WriterRecord::maxWriters}) {
        // One index below the range, one equal to the writer count, and one past the end of the
        // table.
        try {
            Cdrecord c(*jobSettings, index, &medium);
            // Reached only when the constructor accepted the index; without it a missing exception
            // would let the loop pass unnoticed.
            ADD_FAILURE() << "no exception for writer " << index;
        } catch (Exception* e) {
            EXPECT_EQ(messageOf(e), "Internal error: invalid writer " + std::to_string(index));
        }
    }
}

}  // namespace
