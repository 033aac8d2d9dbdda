// The growisofs line rules in their order (errors that end a run, kept errors, tray reload,
// closing, the multi-session line, byte progress, mkisofs' extents, KB and percentages with the
// zero point of an appended session), the result check, and the progress scanners of
// dvd+rw-format (through the real line reader, both redraw styles) and of a blanking run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/LineReader.h"
#include "jobs/Growisofs.h"
#include "tests/support/ThrownText.h"

namespace {

using Lines = std::vector<std::string>;

// Feeds growisofs output line by line to the rules object and checks what it reports: hints for
// the client, percentages, log entries, kept errors and block counts. Some lines throw at once,
// while other errors are only kept and decide the outcome later, when checkResult gets the exit
// status. The rules object carries state from line to line, so a test either makes a new one for
// each case or goes on feeding the same one on purpose. The last tests cover two stateless
// scanners, for formatting and blanking progress.
const char device[] = "/dev/sr1";

// Feeds lines to fresh rules; returns every hint in order and the rules' final state.
struct Outcome {
    Lines hints;
    // Empty as long as no line has thrown.
    std::string thrown;
    // Stays -1 when no line reported a percentage, which keeps "none" apart from a real 0.
    int lastPercent = -1;
    bool reloadDone = false;
    bool fixating = false;
    // Holds the value of the last line fed, unlike reloadDone and fixating, which stay true once a
    // line has set them.
    bool mkisofsPercent = false;
    std::vector<std::pair<int, std::string>> logs;
};

// Takes the rules by reference, so a second call continues from the state the first one left,
// while the returned Outcome covers the lines of its own call only.
Outcome feed(Growisofs& rules, const Lines& lines) {
    Outcome out;
    for (const std::string& line : lines) {
        // New effects for each line; reusing them would collect the same hints and logs again.
        GrowisofsEffects effects;
        out.thrown = thrownText([&] { rules.handleLine(line.c_str(), effects); });
        out.hints.insert(out.hints.end(), effects.hints.begin(), effects.hints.end());
        if (effects.percentDone >= 0) out.lastPercent = effects.percentDone;
        out.reloadDone = out.reloadDone || effects.reloadDone;
        out.fixating = out.fixating || effects.fixating;
        out.mkisofsPercent = effects.mkisofsPercent;
        out.logs.insert(out.logs.end(), effects.logs.begin(), effects.logs.end());
        // Stops only after the effects were merged, so whatever the throwing line had already
        // reported is still in the result.
        if (!out.thrown.empty()) break;
    }
    return out;
}

TEST(GrowisofsTest, LinesThatEndTheRun) {
    struct Case {
        const char* line;
        const char* thrown;
    } cases[] = {
        {":-( unable to open64(\"/dev/sr1\",O_RDONLY): No such file or directory",
         "unable to open /dev/sr1"},
        {":-( next session would cross 4GB boundary, aborting...",
         ":-( next session would cross 4GB boundary, aborting..."},
        {":-( /dev/sr1 is being executed under sudo, aborting!", ""},
        {"    you most likely want to use -Z option.",
         "    you most likely want to use -Z option."},
        // A warning mentioning "aborting..." is not fatal; neither is an unrelated open failure.
        {":-! aborting... not really", ""},
        {":-( unable to open(\"/dev/sr1\"): busy", ""},
    };
    // The sudo line ends in "aborting!" and not "aborting...", and it expects no exception.
    for (const Case& c : cases) {
        Growisofs rules(device);
        EXPECT_EQ(feed(rules, {c.line}).thrown, c.thrown) << c.line;
    }
}

TEST(GrowisofsTest, KeptErrorAndResult) {
    struct Case {
        Lines lines;
        int result;
        const char* thrown;
    } cases[] = {
        {{":-( media is not appendable"}, 5, "growisofs [media is not appendable]"},
        // Exit status 0 is believed only with the lines that show the write.
        {{":-( media is not appendable", "builtin_dd: 1024*2KB out @ average 4.0x1385KBps"}, 0, ""},
        {{":-( media is not appendable"}, 0, "growisofs [media is not appendable]"},
        {{"/dev/sr1: closing session"}, 0, ""},
        {{"   1000 extents written (2 MB)"}, 0, ""},
        {{"Executing 'builtin_dd if=x of=/dev/sr1 obs=32k seek=0'"},
         0,
         "growisofs wrote nothing (exit status 0): Executing 'builtin_dd if=x of=/dev/sr1 "
         "obs=32k seek=0'"},
        {{}, 0, "growisofs wrote nothing (exit status 0): no output"},
        // The last error line counts; FATAL lines lose their prefix.
        {{":-[ WRITE@LBA=10h failed with SK=3h/WRITE ERROR]: Input/output error",
          "FATAL: /dev/sr1 already carries isofs!"},
         144,
         "growisofs [/dev/sr1 already carries isofs!]"},
        {{":-(no blank after the face"}, 1, "growisofs failed"},
        {{}, 1, "growisofs failed"},
        // A crashed or killed growisofs failed, whatever it printed before; progress lines are
        // not named.
        {{"/dev/sr1: \"Current Write Speed\" is 4.0x1385KBps.",
          "  1048576/4700000000 ( 0.0%) @4.0x, remaining 9:59 RBU 100.0% UBU  99.0%"},
         1011,
         "growisofs failed (killed by signal 11): /dev/sr1: \"Current Write Speed\" is "
         "4.0x1385KBps."},
        {{"/dev/sr1: closing session"},
         1015,
         "growisofs failed (killed by signal 15): /dev/sr1: "
         "closing session"},
        {{}, 3, "growisofs failed (exit status 3): no output"},
    };
    for (const Case& c : cases) {
        Growisofs rules(device);
        // No line in this table may throw by itself; the errors are only kept, and the text
        // expected in the row has to come from checkResult.
        ASSERT_EQ(feed(rules, c.lines).thrown, "");
        // Results from 1000 up stand for a signal: 1011 is reported as signal 11 and 1015 as
        // signal 15. The false says this was no dry run, so status 0 also needs a line that proves
        // the write.
        EXPECT_EQ(thrownText([&] { rules.checkResult(c.result, false); }), c.thrown)
            << c.result << " " << (c.lines.empty() ? "" : c.lines[0]);
    }
}

TEST(GrowisofsTest, DryRunNeedsOnlyItsExitStatus) {
    Growisofs rules(device);
    // No line was fed, which for a real write with status 0 would be the "wrote nothing" error.
    EXPECT_EQ(thrownText([&] { rules.checkResult(0, true); }), "");
    // A dry run is excused from the proof of writing, not from a crash: 1009 is still reported as
    // signal 9.
    EXPECT_EQ(thrownText([&] { rules.checkResult(1009, true); }),
              "growisofs failed (killed by signal 9): no output");
}

TEST(GrowisofsTest, KeptErrorLineCanAlsoCloseTheDisc) {
    Growisofs rules(device);
    EXPECT_EQ(rules.timeoutSeconds(), 120);
    Outcome out = feed(rules, {":-[ /dev/sr1: writing lead-out failed]: x"});
    // The kept text has lost its ":-[ " mark, but the rest of the line is unchanged.
    EXPECT_EQ(rules.getKeptError(), "/dev/sr1: writing lead-out failed]: x");
    EXPECT_TRUE(out.fixating);
    EXPECT_EQ(out.hints, Lines{"fixating"});
    // Closing starts the percentage again at 0.
    EXPECT_EQ(out.lastPercent, 0);
    EXPECT_TRUE(rules.isClosing());
    // Once the disc is being closed the limit rises from 120 to 300 seconds.
    EXPECT_EQ(rules.timeoutSeconds(), 300);
}

TEST(GrowisofsTest, StatusLines) {
    struct Case {
        const char* line;
        bool reload, fixating;
    } cases[] = {
        {"/dev/sr1: reloading tray", true, false},  {"/dev/sr1: writing lead-out", false, true},
        {"/dev/sr1: closing session", false, true}, {"/dev/sr1: closing track", false, false},
        {"/dev/sr1: flushing cache", false, false},
    };
    for (const Case& c : cases) {
        Growisofs rules(device);
        // New rules for each line, because the closing state would otherwise carry over into the
        // rows for "closing track" and "flushing cache", which must not set it.
        Outcome out = feed(rules, {c.line});
        EXPECT_EQ(out.reloadDone, c.reload) << c.line;
        EXPECT_EQ(out.fixating, c.fixating) << c.line;
        EXPECT_EQ(rules.isClosing(), c.fixating) << c.line;
    }
}

TEST(GrowisofsTest, ByteProgressAndCapacity) {
    Growisofs rules(device);
    Outcome out = feed(rules, {"    1048576/4700000000 ( 0.0%) @0.9x, remaining 22:56 RBU 100.0% "
                               "UBU   2.9%"});
    EXPECT_EQ(out.hints, Lines{"percentDone 0.000000"});
    EXPECT_EQ(out.lastPercent, 0);
    EXPECT_FALSE(out.mkisofsPercent);
    // 1048576 bytes are 512 blocks of 2048 bytes, taken off the initial 2295104.
    EXPECT_EQ(rules.remainingBlocks, 2295104 - 512);
    // Whole KB are compared: 2347 MB of 4700 MB are not yet half.
    out = feed(rules, {" 2350000000/4700000000 (50.0%) @4.0x, remaining 7:10 RBU 100.0% UBU "
                       "100.0%"});
    // 2350000000 bytes are 2294921 whole KB and the total is 4589843 KB, so 229492100 / 4589843 is
    // just below 50 and is cut to 49.
    EXPECT_EQ(out.lastPercent, 49);
    out = feed(rules, {" 2350000128/4700000000 (50.0%) @4.0x, remaining 7:10 RBU 100.0% UBU "
                       "100.0%"});
    // 128 bytes more complete the next KB: 229492200 / 4589843 is just above 50.
    EXPECT_EQ(out.hints, Lines{"percentDone 50.000000"});
    EXPECT_EQ(out.lastPercent, 50);
    // The capacity line counts KB, two for each block: 2 * 2295104 = 4590208. The bytes written
    // are 1147461 blocks, which leaves 1147643 blocks or 2295286 KB.
    EXPECT_EQ(rules.capacityText(),
              "capacity 4590208 4590208 " + std::to_string(2 * (2295104 - 2350000128LL / 2048)));
    // A total below 1 KB gives no percentage at all.
    Growisofs tiny(device);
    // 1000 bytes are 0 whole KB, which cannot serve as a divisor, so the line must give no hint
    // and leave all three block counts as they were.
    EXPECT_TRUE(feed(tiny, {"500/1000 (50.0%)"}).hints.empty());
    EXPECT_EQ(tiny.blocksText(), "blocks0 = 2295104, blocks1 = 2295104, blocks2 = 2295104");
}

TEST(GrowisofsTest, AppendedSessionProgressStartsAtZero) {
    Growisofs rules(device);
    Outcome out = feed(
        rules, {"Executing 'genisoimage -C 16,102400 -M /dev/fd/3 -gui . | builtin_dd of=/dev/sr1 "
                "obs=32k seek=6400'",
                " 40.00% done, estimate finish Sun Dec 20 21:52:06 2026",
                " 70.00% done, estimate finish Sun Dec 20 21:52:07 2026"});
    // The first percentage, 40, becomes the zero point. 70 is then shown as (70 - 40) / (100 - 40)
    // = 50 percent.
    EXPECT_EQ(out.hints, (Lines{"percentDone 0.000000", "percentDone 50.000000"}));
    EXPECT_EQ(out.lastPercent, 50);
    EXPECT_TRUE(out.mkisofsPercent);
    // The second number after -C is the block where the new session starts. It agrees with
    // seek=6400 in units of 32 KB: 6400 * 16 = 102400 blocks.
    EXPECT_EQ(rules.freeBlocks, 2295104 - 102400);
    ASSERT_FALSE(out.logs.empty());
    // 102400 blocks of 2 KB are 204800 KB, or 200 MB.
    EXPECT_EQ(out.logs[0], std::make_pair(2, std::string("200 MB already in use")));

    // Without a previous session the percentages are shown as mkisofs prints them.
    Growisofs fresh(device);
    EXPECT_EQ(feed(fresh, {"  3.45% done, estimate finish Sun Dec 20 21:52:06 2026"}).hints,
              Lines{"percentDone 3.450000"});
}

TEST(GrowisofsTest, MkisofsCounts) {
    Growisofs rules(device);
    Outcome out = feed(rules, {"14831 extents written (28 MB)", "Max brk space used 0"});
    // An extent is 2 KB, so 14831 of them give 29662 KB. The "Max brk" line adds neither a hint
    // nor a log entry.
    EXPECT_EQ(out.hints, (Lines{"percentDone 100", "KByte 29662"}));
    EXPECT_EQ(rules.extentsWrittenKB, 29662);
    EXPECT_EQ(rules.remainingBlocks, 2295104 - 14831);
    ASSERT_EQ(out.logs.size(), 1u);
    EXPECT_EQ(out.logs[0].second, "mkisofs extentsWritten = 28 MB");
    // A number followed by a blank is a KB count; other lines give nothing.
    EXPECT_EQ(feed(rules, {"  512 blocks"}).hints, Lines{"KByte 1024"});
    // A negative count is not taken as progress, and neither is a line whose number comes at its
    // end.
    EXPECT_TRUE(
        feed(rules, {"-5 extents written", "Total translation table size: 0"}).hints.empty());
}

// Lines as the line reader delivers them from bytes a tool wrote.
Lines readerLines(const std::string& bytes) {
    int fds[2];
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Everything is written before anything is read, which works only while the text fits into the
    // pipe's buffer; a much longer case would block here.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The reader sees the end of the input only when the write end is closed.
    close(fds[1]);
    Lines lines;
    {
        // The reader's block ends before its descriptor is closed below. Each line is copied into
        // a string, so the result does not depend on the reader.
        LineReader reader(fds[0]);
        while (const char* line = reader.readLine(5)) lines.push_back(line);
    }
    close(fds[0]);
    return lines;
}

TEST(GrowisofsTest, FormatProgressInBothRedrawStyles) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<double> percents;
    } cases[] = {
        // The first value comes right after the first mark, later ones over backspaces.
        {"in place after the mark",
         "* BD/DVD\xc2\xb1RW/-RAM format utility, version 7.1.\n* formatting .12.3%"
         "\b\b\b\b\b25.0%\b\b\b\b\b100.0%\n",
         {12.3, 25.0, 100.0}},
        {"in place over the mark", "* formatting .\b0.5%\b\b\b\b7.5%\n", {0.5, 7.5}},
        {"whole lines", "* formatting 33.3%\n* formatting 66.7%\n", {33.3, 66.7}},
        {"other actions and lines", "* blanking 9.4%\n* formatting .\n- media is blank\n", {}},
    };
    for (const Case& c : cases) {
        std::vector<double> seen;
        for (const std::string& line : readerLines(c.bytes)) {
            double percent = -1;
            // Only lines the scanner accepts are collected; "* formatting ." without a number and
            // the blanking line must add nothing.
            if (dvdFormatPercent(line.c_str(), percent)) seen.push_back(percent);
        }
        // The sizes must match before the loop, which indexes both lists with the same i.
        ASSERT_EQ(seen.size(), c.percents.size()) << c.what;
        for (size_t i = 0; i < seen.size(); i++) EXPECT_DOUBLE_EQ(seen[i], c.percents[i]) << c.what;
    }
}

TEST(GrowisofsTest, BlankingProgress) {
    long long percent = -1;
    long long done = -1;
    EXPECT_TRUE(growisofsProgress("  2147483648/4294967296 (50.0%) @4.0x", percent, done));
    EXPECT_EQ(percent, 50);
    // 2147483648 is one more than a signed 32-bit int can hold, so the byte count has to be a long
    // long.
    EXPECT_EQ(done, 2147483648LL);
    EXPECT_FALSE(
        growisofsProgress("builtin_dd: 100*2KB out @ average 4.0x1385KBps", percent, done));
    // A total of 0 is refused, as no percentage can be formed from it.
    EXPECT_FALSE(growisofsProgress("12/0", percent, done));
}

}  // namespace
