// The log: line format, conversion, repeat collapsing, level filter, support excerpt, daily
// archive, reopening, debug categories, concurrent writers and the connects log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/ConnectsLog.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/Thread.h"
#include "tests/support/ScopedSettings.h"

namespace {

// The newline is stripped and a last line without one still counts. A file that cannot be opened
// gives an empty vector, just as an empty file does.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps the newlines, unlike readLines, so a file can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The text of a stamped line (after "hhmmss Tnnnnn Ln "); raw lines are returned as they are.
std::string textOf(const std::string& line) {
    // The thread number is padded to five digits but not cut, hence "five or more". The match
    // covers the whole line, so an unstamped line such as "<-- cut -->" fails it and comes back
    // unchanged.
    static const std::regex stamped("^[0-9]{6} T[0-9]{5,} L[0-9]+ (.*)$");
    std::smatch m;
    return std::regex_match(line, m, stamped) ? m[1].str() : line;
}

std::vector<std::string> textsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) texts.push_back(textOf(line));
    return texts;
}

// Local time today at h:m:s, shifted by dayOffset days.
time_t localTime(int h, int m, int s, int dayOffset = 0) {
    time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // The day may run past the end of the month: mktime normalizes it, so 31 January plus one
    // becomes 1 February.
    t.tm_mday += dayOffset;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // Lets mktime work out whether daylight saving applies at the wanted moment. Keeping the flag
    // of now could shift the result by an hour on a day when the clocks change.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Sets the distance from the real time. It is taken from std::time and not from the shifted clock,
// so a second call replaces the first instead of adding to it.
void setClock(time_t when) {
    Clock::setOffset(static_cast<long long>(when - std::time(nullptr)));
}

// The local date as yyyymmdd, the form the archive names use. tm_year counts from 1900 and tm_mon
// from 0, so 105 and 0 become 200501.
std::string dateOf(time_t when) {
    struct tm t;
    localtime_r(&when, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

// A private log directory, an own Log object and the settings the log reads, restored after.
class LogTest : public ::testing::Test {
protected:
    // The common start is the strictest one: level 1, no support form, no debug categories. A test
    // changes just the setting it is about, even after the log is open, since the log reads its
    // settings as it goes.
    void SetUp() override {
        char pattern[] = "/tmp/riz-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        settings.set("logLevel", 1).set("supportForm", false).set("debug", "");
        log = std::make_unique<Log>();
        log->openIn(dir.c_str());
    }

    // The hook and the clock offset are static and would leak into the next test, so they are
    // reset here. The log goes before its settings are restored and before its directory is
    // deleted.
    void TearDown() override {
        Log::insideWriteHook = nullptr;
        log.reset();
        Clock::setOffset(0);
        settings.restore();
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Reads the file afresh on each call while the log still has it open, so the tests rely on a
    // printed line being in the file once print has returned.
    std::vector<std::string> lines() const { return readLines(dir + "/log"); }
    std::vector<std::string> texts() const { return textsOf(lines()); }

    // This takes rather than looks: the log keeps just the head of the excerpt afterwards, so two
    // calls in a row can differ. The caller owns the returned String, which is freed here after
    // its text has been copied.
    std::string support() {
        std::unique_ptr<String> text(log->takeSupportText());
        return text->cStr();
    }

    std::string dir;
    // Members are destroyed in reverse order, so own would go before the log that reads it.
    // TearDown therefore resets the log itself.
    std::unique_ptr<Log> log;
    TestContext own;                          // over the configuration the log reads
    ScopedSettings& settings = own.settings;  // the log's settings, put back after each test
};

TEST_F(LogTest, LineCarriesTimeThreadNumberAndLevel) {
    time_t before = Clock::now();
    log->print(1, "hello world");
    time_t after = Clock::now();

    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    char expected[64];
    std::snprintf(expected, sizeof expected, " T%05d L1 hello world",
                  Thread::currentThread()->getNumber());
    // substr(6) throws on a line shorter than six characters, so the test stops here in that case.
    ASSERT_GE(got[0].size(), 6u);
    EXPECT_EQ(got[0].substr(6), expected);

    // The stamp is hhmmss of the moment of writing, without separators.
    auto stampOf = [](time_t when) {
        struct tm t;
        localtime_r(&when, &t);
        char text[8];
        std::snprintf(text, sizeof text, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
        return std::string(text);
    };
    std::string stamp = got[0].substr(0, 6);
    // The line is written between the two clock readings. If the second changes in between, say
    // from 095959 to 100000, either stamp is right.
    EXPECT_TRUE(stamp == stampOf(before) || stamp == stampOf(after)) << stamp;
}

TEST_F(LogTest, ThreadNumberHasLeadingZerosAndComesFromTheWritingThread) {
    struct Writer : Thread {
        Log* log;
        std::atomic<bool>* done;
        Writer(Log* l, std::atomic<bool>* d) : log(l), done(d) {}
        void run() override {
            log->print(1, "from worker");
            // Set last, so once the test sees it the line has been written and the file can be
            // read.
            done->store(true);
        }
    };
    std::atomic<bool> done{false};
    Writer* writer = new Writer(log.get(), &done);
    // Read before the start, because the thread may finish at any moment after it. From then on
    // the test looks only at done and leaves the writer alone.
    int number = writer->getNumber();
    ASSERT_TRUE(Thread::start(writer));
    while (!done.load()) usleep(1000);

    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The trampoline may renumber a thread with its own process id; both are distinct numbers.
    char expected[64];
    std::snprintf(expected, sizeof expected, " T%05d L1 from worker", number);
    EXPECT_EQ(got[0].substr(6), expected);
    EXPECT_NE(number, Thread::currentThread()->getNumber());
}

TEST_F(LogTest, MessagesBecomeOneLineWithControlCharactersReplaced) {
    struct Case {
        const char* text;
        const char* line;
    };
    // A newline becomes "<br>" and other control characters become "_", so "\r\n" turns into
    // "_<br>". The byte E4 has to survive even where char is signed and the byte counts as
    // negative, below the space character. An empty message still makes a line.
    const Case cases[] = {
        {"a\nb", "a<br>b"},
        {"a\tb", "a_b"},
        {"\x01x\x1f", "_x_"},
        {"cr\r\nlf\n", "cr_<br>lf<br>"},
        {"umlaut \xE4 stays", "umlaut \xE4 stays"},
        {"", ""},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        log->print(1, c.text);
        // The "|s" ending keeps this message different from the one before. Without it the second
        // print would be counted as a repeat and get no line of its own.
        log->print(1, temp.append(c.text).append("|s"));  // the String form, from a chain
        expected.push_back(c.line);
        expected.push_back(std::string(c.line) + "|s");
    }
    EXPECT_EQ(texts(), expected);
}

TEST_F(LogTest, StringOwnedByCallerIsNotConsumed) {
    String owned("kept");
    log->print(1, owned);
    EXPECT_TRUE(owned.equals("kept"));
    EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
}

// The count leaves out the first line: three prints of "same" give the line and then "repeated 2
// times", written just before the next different message. The final "other<br>" was printed once,
// so no count follows it.
TEST_F(LogTest, IdenticalMessagesCollapseIntoRepeatedLine) {
    log->print(1, "same");
    log->print(1, "same");
    log->print(1, "same");
    EXPECT_EQ(texts(), std::vector<std::string>{"same"});  // the count waits for the next line
    log->print(1, "other");
    log->print(1, "other");
    log->print(1, "other\n");  // a different converted line
    EXPECT_EQ(texts(), (std::vector<std::string>{"same", "repeated 2 times", "other",
                                                 "repeated 1 times", "other<br>"}));
}

// The file's level is 1, so the two equal messages go to the excerpt only. If they were counted
// for the file, "repeated 1 times" would appear there before "next", about a line the file never
// had.
TEST_F(LogTest, RepeatsOfLinesBelowTheLevelAreNotCounted) {
    settings.set("supportForm", true);  // level 4 passes the filter but is not written
    log->print(4, "chatty");
    log->print(4, "chatty");
    log->print(1, "next");
    EXPECT_EQ(texts(), std::vector<std::string>{"next"});
}

TEST_F(LogTest, LevelFilterAndSupportExcerpt) {
    struct Case {
        bool supportForm;
        int level;
        bool inFile;
        bool inSupport;
    };
    // The file follows logLevel, which is 1 here. The excerpt is kept only with the support form
    // on and then takes levels up to 5, so level 3 reaches the excerpt but not the file, and level
    // 6 reaches neither.
    const Case cases[] = {
        {false, 1, true, false}, {false, 2, false, false}, {true, 1, true, true},
        {true, 3, false, true},  {true, 5, false, true},   {true, 6, false, false},
    };
    for (const Case& c : cases) {
        settings.set("supportForm", c.supportForm);
        // Level and form together differ in each case. No message collapses into a repeat, and a
        // line left over from an earlier case cannot be taken for this one, in the file or in the
        // excerpt, whose head survives being taken.
        std::string text =
            "level " + std::to_string(c.level) + " form " + std::to_string(c.supportForm);
        log->print(c.level, text.c_str());
        std::vector<std::string> got = texts();
        bool inFile = !got.empty() && got.back() == text;
        EXPECT_EQ(inFile, c.inFile) << text;
        std::string excerpt = support();
        EXPECT_EQ(
            excerpt.find(" L" + std::to_string(c.level) + " " + text + "\n") != std::string::npos,
            c.inSupport)
            << text;
    }
}

TEST_F(LogTest, PrintfFormsLogAtLevelThreeAndFour) {
    settings.set("logLevel", 4);
    log->printf3("three %d", 3);
    log->printf4("four %s", "4");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" L3 three 3"), std::string::npos);
    EXPECT_NE(got[1].find(" L4 four 4"), std::string::npos);

    // Lowered while the log is open: the level 4 message now passes neither the file's level nor
    // the support form, which is off, so the count stays at two.
    settings.set("logLevel", 3);
    log->printf4("hidden");
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LogTest, SupportExcerptKeepsHeadCutMarkAndRecentLines) {
    settings.set("supportForm", true);
    auto line = [](int n) { return "line " + std::to_string(n); };
    // The numbers keep the messages distinct, so none collapses. These are 200 lines of head and
    // 799 of tail, one short of the first cut.
    for (int n = 1; n <= 999; n++) log->print(1, line(n).c_str());
    std::string before = support();
    EXPECT_EQ(before.find("<-- cut -->"), std::string::npos);
    EXPECT_NE(before.find(" line 999\n"), std::string::npos);

    // takeSupportText left only the head: lines 1..200.
    for (int n = 1000; n <= 2000; n++) log->print(1, line(n).c_str());
    std::string excerpt = support();
    std::vector<std::string> got;
    std::istringstream in(excerpt);
    for (std::string l; std::getline(in, l);) got.push_back(textOf(l));
    // Guards the indexes below and the subtraction of 201, which is unsigned and would wrap on a
    // shorter excerpt.
    ASSERT_GT(got.size(), 201u);
    for (int n = 1; n <= 200; n++) ASSERT_EQ(got[n - 1], line(n));
    EXPECT_EQ(got[200], "<-- cut -->");
    // The tail ends with the newest line and is contiguous.
    size_t tail = got.size() - 201;
    // The tail is what follows the 200 head lines and the mark. Its length varies because a cut
    // happens at 800 lines and leaves the newest 400. The loop then checks each number: with a
    // tail of 601 lines the first has to be 2000 - 601 + 1 = 1400.
    EXPECT_GE(tail, 400u);
    EXPECT_LE(tail, 800u);
    for (size_t i = 0; i < tail; i++)
        ASSERT_EQ(got[201 + i], line(2000 - static_cast<int>(tail) + 1 + static_cast<int>(i)));

    // Afterwards only the head remains.
    std::string head = support();
    EXPECT_EQ(head.find("<-- cut -->"), std::string::npos);
    EXPECT_NE(head.find(" line 200\n"), std::string::npos);
    EXPECT_EQ(head.find(" line 201\n"), std::string::npos);
}

TEST_F(LogTest, FirstCutComesAtTheThousandthLine) {
    settings.set("supportForm", true);
    for (int n = 1; n <= 1000; n++) log->print(1, ("m" + std::to_string(n)).c_str());
    std::string excerpt = support();
    EXPECT_NE(excerpt.find(" m200\n<-- cut -->\n"), std::string::npos);
    EXPECT_EQ(excerpt.find(" m201\n"), std::string::npos);  // 201..600 cut away
    EXPECT_EQ(excerpt.find(" m600\n"), std::string::npos);
    EXPECT_NE(excerpt.find(" m601\n"), std::string::npos);
    EXPECT_NE(excerpt.find(" m1000\n"), std::string::npos);
}

TEST_F(LogTest, IdleLineEndsTheHead) {
    settings.set("supportForm", true);
    log->print(1, "start-up 1");
    log->print(1, "start-up 2");
    // Level 5 goes into the excerpt but not into the file. The head is closed by this line after
    // three lines instead of 200, so "busy 1" already belongs to the tail.
    log->print(5, "waiting for request...");
    // The idle line counts as line 200: the 400 busy lines after it are cut at busy 800.
    for (int n = 1; n <= 800; n++) log->print(1, ("busy " + std::to_string(n)).c_str());
    std::string all = support();
    EXPECT_NE(all.find("waiting for request...\n<-- cut -->\n"), std::string::npos);
    EXPECT_EQ(all.find(" busy 400\n"), std::string::npos);
    EXPECT_NE(all.find(" busy 401\n"), std::string::npos);
    // The first take removed the tail. What is left is the three-line head, in which no busy line
    // may appear.
    std::string head = support();
    EXPECT_NE(head.find(" start-up 2\n"), std::string::npos);
    EXPECT_NE(head.find("waiting for request...\n"), std::string::npos);
    EXPECT_EQ(head.find("busy"), std::string::npos);
}

TEST_F(LogTest, TakingTheExcerptMidTailKeepsLaterCutsConsistent) {
    settings.set("supportForm", true);
    auto line = [](int n) { return "x" + std::to_string(n); };
    int n = 1;
    for (; n <= 999; n++) log->print(1, line(n).c_str());  // one line before the cut
    // Taken for its effect alone: it throws away the 799 tail lines. The next line is the
    // thousandth printed but only the first of a new tail, so it must not set off a cut.
    support();
    log->print(1, line(n++).c_str());
    std::string next = support();  // the new line survives: no cut with stale positions
    // The compared ending " L1 x1000\n" is ten characters long; on a shorter text the subtraction
    // would wrap.
    ASSERT_GT(next.size(), 10u);
    EXPECT_EQ(next.substr(next.size() - 10), " L1 x1000\n");
    EXPECT_NE(next.find(" L1 x200\n"), std::string::npos);
    EXPECT_EQ(next.find("<-- cut -->"), std::string::npos);
    for (; n <= 1300; n++) log->print(1, line(n).c_str());
    // Drops a tail of 300 lines, well short of a cut. The 1000 lines printed next have to be
    // counted from zero again for the tail to end up between 400 and 800 lines.
    support();  // taken in the middle of the tail
    for (; n <= 2300; n++) log->print(1, line(n).c_str());
    std::string excerpt = support();
    std::vector<std::string> got;
    std::istringstream in(excerpt);
    for (std::string l; std::getline(in, l);) got.push_back(textOf(l));
    for (int i = 1; i <= 200; i++) ASSERT_EQ(got[i - 1], line(i));
    ASSERT_EQ(got[200], "<-- cut -->");
    size_t tail = got.size() - 201;
    EXPECT_GE(tail, 400u);
    EXPECT_LE(tail, 800u);
    for (size_t i = 0; i < tail; i++)
        ASSERT_EQ(got[201 + i], line(2301 - static_cast<int>(tail) + static_cast<int>(i)));
}

// The "--> error" mark belongs to the excerpt alone. The file gets just the message, which is why
// exactly one line is expected there.
TEST_F(LogTest, ErrorLogsAtLevelOneAndMarksTheExcerpt) {
    settings.set("supportForm", true);
    log->error(temp.append("burn failed: ").append(42));
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" L1 burn failed: 42"), std::string::npos);
    std::string excerpt = support();
    EXPECT_NE(excerpt.find(" L1 burn failed: 42\n--> error\n"), std::string::npos);
}

TEST_F(LogTest, DebugCategoriesMatchAsSubstrings) {
    struct Case {
        const char* setting;
        int level;
        const char* category;
        bool written;
    };
    // The category is looked for inside the setting, not the other way round: "threads" is found
    // in "Process::start threads", while "Process" is not found in "threads". Level 8 with an
    // empty setting is the last one at which nothing is on.
    const Case cases[] = {
        {"Process::start threads", 1, "Process", true},
        {"Process::start threads", 1, "threads", true},
        {"threads", 1, "Process", false},
        {"", 1, "Process", false},
        {"", 9, "Process", true},  // above 8 every category is on
        {"", 8, "Process", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        settings.set("debug", c.setting);
        settings.set("logLevel", c.level);
        // The running number makes each text unique, so when nothing is written the last line of
        // an earlier case cannot pass for this one.
        std::string text = "case " + std::to_string(i++);
        log->debug(c.category, "%s", text.c_str());
        log->debug(c.category, temp.append(text.c_str()).append(" string"));
        std::vector<std::string> got = lines();
        // A debug line carries the log's current level, not one of its own: the fifth case ends in
        // " L9 Process case 4 string". Only the end of the line is compared, since the time and
        // thread number before it vary.
        std::string expected =
            " L" + std::to_string(c.level) + " " + c.category + " " + text + " string";
        bool written = !got.empty() && got.back().size() >= expected.size() &&
                       got.back().compare(got.back().size() - expected.size(), std::string::npos,
                                          expected) == 0;
        EXPECT_EQ(written, c.written) << c.setting << " / " << c.category;
        EXPECT_EQ(log->debugEnabled(c.category), c.written);
    }
}

// An open descriptor follows the file through a rename, so messages go on into log.1 until reopen
// opens the path "log" again, which creates a new file.
TEST_F(LogTest, ReopenFollowsARenamedFile) {
    log->print(1, "before rotation");
    ASSERT_EQ(std::rename((dir + "/log").c_str(), (dir + "/log.1").c_str()), 0);
    log->print(1, "still into the moved file");
    log->reopen();
    log->print(1, "after rotation");
    EXPECT_EQ(textsOf(readLines(dir + "/log.1")),
              (std::vector<std::string>{"before rotation", "still into the moved file"}));
    EXPECT_EQ(texts(), std::vector<std::string>{"after rotation"});
}

// A failed open leaves the descriptor at -1 but the log remembers its directory, so a later reopen
// can succeed. Messages printed in between are lost, not kept for later.
TEST_F(LogTest, UnopenableLogDropsMessagesUntilAReopenSucceeds) {
    std::string missing = dir + "/later";
    Log late;
    late.openIn(missing.c_str());
    EXPECT_EQ(late.fileDescriptor(), -1);
    late.print(1, "dropped");
    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    late.reopen();
    EXPECT_GE(late.fileDescriptor(), 0);
    late.print(1, "written");
    EXPECT_EQ(textsOf(readLines(missing + "/log")), std::vector<std::string>{"written"});

    Log never;  // never opened: everything is a no-op
    never.reopen();
    never.print(1, "nowhere");
    EXPECT_EQ(never.fileDescriptor(), -1);
}

TEST_F(LogTest, StandardOutputIsNeverReopened) {
    Log out;
    out.open(true);
    EXPECT_EQ(out.fileDescriptor(), fileno(stdout));
    out.reopen();
    EXPECT_EQ(out.fileDescriptor(), fileno(stdout));
    // The capture redirects the descriptor that standard output already has, so it also catches a
    // log that was opened before it began.
    testing::internal::CaptureStdout();
    out.print(1, "to stdout");
    std::string captured = testing::internal::GetCapturedStdout();
    // The last character is the newline, which the stamp pattern would not match. With nothing
    // captured the length wraps and substr yields an empty text, so the comparison fails without
    // throwing.
    EXPECT_EQ(textOf(captured.substr(0, captured.size() - 1)), "to stdout");
}

TEST_F(LogTest, DailyArchiveUnderYesterdaysDateWithLetterSuffixes) {
    struct Case {
        int logLevel;
        std::vector<std::string> taken;  // suffixes of archive names that already exist
        const char* expected;            // suffix the archive gets, or null: no archive
    };
    // At level 1 the file just goes on; from level 2 a change of date archives it. The plain name
    // is tried first, then a to z: with "" and "a" taken the archive gets "b", and with all 27
    // taken it replaces "z".
    const std::vector<Case> cases = {
        {1, {}, nullptr},
        {2, {}, ""},
        {2, {"", "a"}, "b"},
        {3,
         {"",  "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
          "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"},
         "z"},  // all taken: the last name is overwritten
    };
    time_t evening = localTime(23, 59, 30);
    // One minute after evening but on the next date. The archive is named after the day that
    // ended, so its name comes from evening.
    time_t afterMidnight = localTime(0, 0, 30, 1);
    std::string archive = dir + "/log-" + dateOf(evening) + ".txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLevel);
        // The star stands outside the quotes so that the shell expands it. Each case starts
        // without a log or archives from the one before.
        std::string command = "rm -f '" + dir + "'/log*";
        ASSERT_EQ(std::system(command.c_str()), 0);
        for (const std::string& s : c.taken) std::ofstream(archive + s) << "old\n";
        settings.set("logLevel", c.logLevel);
        Log daily;
        daily.openIn(dir.c_str());

        setClock(evening);
        daily.print(1, "last of the day");
        setClock(afterMidnight);
        daily.print(1, "first of the next");

        std::vector<std::string> current = textsOf(readLines(dir + "/log"));
        if (!c.expected) {
            EXPECT_EQ(current, (std::vector<std::string>{"last of the day", "first of the next"}));
            EXPECT_FALSE(exists(archive));
            continue;
        }
        EXPECT_EQ(current, std::vector<std::string>{"first of the next"});
        std::string target = archive + c.expected;
        // The closing line gives the archive's name without the letter, even when the file itself
        // ends in "b" or "z". In the last case the "old" text must be gone, as the file is
        // replaced and not appended to.
        EXPECT_EQ(textsOf(readLines(target)),
                  (std::vector<std::string>{"last of the day", "End of " + archive}));
        // The other existing archives have to keep their content: finding a free name may not
        // touch the names it passes over.
        for (const std::string& s : c.taken)
            if (s != c.expected) {
                EXPECT_EQ(readWhole(archive + s), "old\n") << s;
            }
    }
}

// Level 2 is one at which a new date makes an archive, so this shows that the hours alone do not:
// 10, 22 and 23 o'clock share a date.
TEST_F(LogTest, NoArchiveWithinTheSameDay) {
    settings.set("logLevel", 2);
    setClock(localTime(10, 0, 0));
    log->print(1, "morning");
    setClock(localTime(22, 0, 0));
    log->print(1, "evening");
    setClock(localTime(23, 0, 0));
    log->print(1, "night");
    EXPECT_EQ(texts(), (std::vector<std::string>{"morning", "evening", "night"}));
}

TEST_F(LogTest, MessageFromInsideAWriteIsDroppedNotDeadlocked) {
    settings.set("supportForm", true);
    // Static because the hook is a lambda without captures and can use it only that way. It keeps
    // its value when the test is repeated in one process, hence the reset below.
    static std::atomic<int> calls{0};
    calls = 0;
    Log::insideWriteHook = [](Log& inner) {
        calls++;
        inner.print(1, "nested message");  // would wait for the lock this thread holds
        inner.error(temp.append("nested error"));
        std::unique_ptr<String> text(inner.takeSupportText());
    };
    log->print(1, "outer message");
    Log::insideWriteHook = nullptr;
    // One call means that the nested messages did not get as far as a write, where the hook would
    // have run again.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"outer message"});
    std::string excerpt = support();
    EXPECT_EQ(excerpt.find("nested"), std::string::npos);
    EXPECT_EQ(excerpt.find("--> error"), std::string::npos);
    log->print(1, "afterwards");  // the lock was released
    EXPECT_EQ(texts().back(), "afterwards");
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
    constexpr int threads = 6;
    constexpr int perThread = 300;
    struct Writer : Thread {
        Log* log;
        int id;
        std::atomic<int>* done;
        Writer(Log* l, int i, std::atomic<int>* d) : log(l), id(i), done(d) {}
        void run() override {
            for (int j = 0; j < perThread; j++)
                log->print(1, temp.append("writer ").append(id).append(" line ").append(j));
            done->fetch_add(1);
        }
    };
    std::atomic<int> done{0};
    for (int i = 0; i < threads; i++) ASSERT_TRUE(Thread::start(new Writer(log.get(), i, &done)));
    while (done.load() < threads) usleep(1000);

    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(threads * perThread));
    static const std::regex form("^[0-9]{6} T([0-9]{5,}) L1 writer ([0-9]+) line ([0-9]+)$");
    // Holds the line number expected next from each writer. Lines of different writers may
    // interleave freely, but those of one writer have to count up from 0 without a gap.
    std::vector<int> next(threads, 0);
    std::vector<std::string> numberOf(threads);
    for (const std::string& line : got) {
        std::smatch m;
        // The pattern covers the whole line, so a line with a piece of another in it, or with a
        // part missing, does not match.
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        int id = std::stoi(m[2].str());
        EXPECT_EQ(std::stoi(m[3].str()), next[id]++);  // each writer's lines in order
        if (numberOf[id].empty()) numberOf[id] = m[1].str();
        EXPECT_EQ(m[1].str(), numberOf[id]);  // a thread keeps its number
    }
}

TEST(LogPathTest, JoinRemovesTrailingSlashes) {
    struct Case {
        const char* dir;
        const char* path;
    };
    // All trailing slashes go before one slash and the name are added. That way the root gives
    // "/log" and not "//log".
    const Case cases[] = {
        {"/var/log/RIZedezuv", "/var/log/RIZedezuv/log"},
        {"/var/log/RIZedezuv///", "/var/log/RIZedezuv/log"},
        {"/", "/log"},
        {"relative/", "relative/log"},
    };
    for (const Case& c : cases) EXPECT_EQ(Log::joinPath(c.dir, "log"), c.path) << c.dir;
}

TEST(ConnectsLogTest, LineFormat) {
    struct tm t = {};
    t.tm_year = 2005 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // The start is built from local time and printed as local time, so the expected text holds in
    // any time zone.
    t.tm_isdst = -1;
    time_t start = mktime(&t);
    struct Case {
        const char* user;
        long long duration;
        uint32_t bytes;
        const char* line;
    };
    // The user is padded to 20 characters but not cut, so a name of 22 runs into the time. The
    // duration is shown within one day: 3725 is 1 * 3600 + 2 * 60 + 5, 86405 wraps to 00:00:05 and
    // -5 to 23:59:55. The byte count is right-aligned to ten digits, enough for the largest 32-bit
    // value. A newline becomes "_" here, not "<br>" as in the log.
    const Case cases[] = {
        {"alice", 3725, 123456, "20050131 14:05:09 alice               01:02:05     123456\n"},
        {"bob", 86400 + 5, 0, "20050131 14:05:09 bob                 00:00:05          0\n"},
        {"", 0, 4294967295u, "20050131 14:05:09                     00:00:00 4294967295\n"},
        {"twenty-two-characters!", 59, 7,
         "20050131 14:05:09 twenty-two-characters!00:00:59          7\n"},
        {"evil\nuser\t", 1, 1, "20050131 14:05:09 evil_user_          00:00:01          1\n"},
        {"back", -5, 1, "20050131 14:05:09 back                23:59:55          1\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatConnectsLine(start, c.user, c.duration, c.bytes), c.line) << c.user;
    // A null user is printed like an empty one, as 20 spaces, so the columns stay in place.
    EXPECT_EQ(formatConnectsLine(start, nullptr, 0, 0),
              "20050131 14:05:09                     00:00:00          0\n");
}

TEST(ConnectsLogTest, AppendsToTheConnectsFile) {
    char pattern[] = "/tmp/riz-connects-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    time_t start = 1000000000;
    // One call has a trailing slash and the other has none. Both have to reach the same file, and
    // the second must append to it.
    appendConnectsLogIn((dir + "/").c_str(), start, "alice", 10, 1);
    appendConnectsLogIn(dir.c_str(), start, "bob", 20, 2);
    std::vector<std::string> got = readLines(dir + "/connects");
    ASSERT_EQ(got.size(), 2u);
    // readLines strips the newline that formatConnectsLine puts at the end, so it is added back
    // for the comparison.
    EXPECT_EQ(got[0] + "\n", formatConnectsLine(start, "alice", 10, 1));
    EXPECT_EQ(got[1] + "\n", formatConnectsLine(start, "bob", 20, 2));

    // A directory that does not exist: nothing written, nothing thrown.
    appendConnectsLogIn((dir + "/missing").c_str(), start, "carol", 1, 1);
    EXPECT_FALSE(exists(dir + "/missing"));
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
