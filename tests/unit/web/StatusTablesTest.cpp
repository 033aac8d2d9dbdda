// The status page's tables and the about page: history numbering and sizes, the statistics
// counters, the writer states with reservations and owners, unknown store figures, escaping of
// client and tool texts, and the tool rows of the about page.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "foundation/Clock.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ScopedSettings.h"
#include "web/AboutPage.h"
#include "web/History.h"
#include "web/PageContext.h"
#include "web/StatusTables.h"
#include "web/Templates.h"

namespace {

// Renders the status tables and the about page from figures set by hand and compares the HTML,
// often to the last character. Jobs go through addJob() into a History, which numbers them and
// keeps its rows and counters, and the Status render functions turn both into table rows. Settings
// come from the fixture's own configuration and reach the code as snapshots, so a changed flag
// counts from the next settings() call. The writer slots and theHistory() are shared by the whole
// process, so the tests that use them put them back. The expected texts still hold their i18n
// marks, since these functions do not translate.
std::string text(const String& s) {
    return std::string(s.cStr(), static_cast<size_t>(s.length()));
}

// The colour is itself an untranslated mark. Each expected cell begins with this text, so a change
// to the attributes of a table cell has to be made here as well.
const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// The content goes in as it is, without escaping, so callers pass the text as the page should show
// it, for example "&lt;b&gt;team&lt;/b&gt;" for a client's "<b>team</b>".
std::string cellOf(const std::string& content) {
    return cell + content + "</td>";
}

// The numbers in the first cell of each history row, in page order.
std::vector<int> rowNumbers(const std::string& table) {
    std::vector<int> numbers;
    // Only a cell that directly follows a bare "<tr>" matches. The header row carries its colour
    // in the tr tag and is passed over. std::stoi() then reads "150</td>..." up to the first
    // character that is no digit and throws if the cell does not begin with a number.
    const std::string start = "<tr>" + cell;
    for (size_t at = table.find(start); at != std::string::npos; at = table.find(start, at + 1))
        numbers.push_back(std::stoi(table.substr(at + start.size())));
    return numbers;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class StatusTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The history tests start with user names shown and without project columns; a test that
        // needs it otherwise changes the flag before it calls settings().
        setFlag("showUsers", true);
        setFlag("askForProjectInfo", false);
    }

    // Settings of one test, in a configuration of its own.
    void setFlag(const char* name, bool value) { own.settings.set(name, value); }
    void setNumber(const char* name, int value) { own.settings.set(name, value); }
    // Takes a new snapshot on each call, so it sees what setFlag() and setNumber() changed before.
    // The reference points into the snapshot that held keeps alive; the next call replaces held,
    // so use a reference before calling again and do not store it.
    const ConfigSnapshot& settings() { return *(held = own.context.settings()); }
    PrivateContext own;
    ConfigSnapshotPtr held;  // the snapshot settings() returned last

    // Date and time are fixed because no test here looks at them. The size is in kilobytes, and
    // the null pointer stands for a job without project texts.
    void addJob(History& history, long long kb, const char* result, const char* user = "anna") {
        history.addHistory(settings(), "20260101", "12:00:00", user, kb, result, nullptr);
    }
};

// ---- history ---------------------------------------------------------------------------------

TEST_F(StatusTablesTest, HistoryShowsTheNewestRowsOfTheRingNewestFirst) {
    History history;
    // 150 jobs are more than the 100 rows the ring keeps, so the oldest 50 have been overwritten
    // when the table is rendered.
    for (int i = 0; i < 150; i++) addJob(history, 10, "OK");
    std::string table = text(Status::renderHistory(history, 10, false));
    // Rows carry the running number of the job and not their place in the ring: the ten newest of
    // 150 are 150 down to 141.
    std::vector<int> expected;
    for (int n = 150; n > 140; n--) expected.push_back(n);
    EXPECT_EQ(rowNumbers(table), expected);

    // More wanted than the ring keeps: the 100 rows kept, 150 down to 51.
    std::vector<int> all = rowNumbers(text(Status::renderHistory(history, 500, false)));
    // Ends the test on a wrong size, because front() and back() of an empty vector are undefined.
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front(), 150);
    EXPECT_EQ(all.back(), 51);
    // With no rows wanted the header is still rendered, but it gives rowNumbers() nothing to find.
    EXPECT_TRUE(rowNumbers(text(Status::renderHistory(history, 0, false))).empty());
}

TEST_F(StatusTablesTest, HistoryHeaderHasProjectColumnsOnlyWhenAsked) {
    History history;
    std::string plain = text(Status::renderHistory(history, 10, false));
    // An empty history renders as the header alone, so the whole text can be compared.
    EXPECT_EQ(plain,
              "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
              "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
              "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>"
              "\n</tr>\n");
    // The four project columns follow Result within the same header row; the columns before them
    // stay as they are.
    std::string withProject = text(Status::renderHistory(history, 10, true));
    EXPECT_NE(withProject.find("<th><i18n>Result</i18n></th><th><i18n>Initiator</i18n></th>"
                               "<th><i18n>Addressee</i18n></th><th><i18n>Project</i18n></th>"
                               "<th><i18n>Contents</i18n></th>\n</tr>\n"),
              std::string::npos)
        << withProject;
}

TEST_F(StatusTablesTest, HistorySizesAreKilobytesUpToOneMegabyte) {
    // Sizes up to and including 1024 KB are shown in KB. Above that they become whole megabytes,
    // rounded down: 2047 / 1024 gives 1, and 5 * 1024 * 1024 KB gives 5120 MB, as there is no
    // larger unit in a history row.
    struct Case {
        long long kb;
        const char* shown;
    } cases[] = {{0, ">0 KB<"},
                 {1024, ">1024 KB<"},
                 {1025, ">1 MB<"},
                 {2047, ">1 MB<"},
                 {5 * 1024 * 1024LL, ">5120 MB<"}};
    for (const Case& c : cases) {
        History history;
        addJob(history, c.kb, "OK");
        std::vector<std::string> rows = history.newestRows(1);
        // rows[0] is read next, so a missing row has to end the test here.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NE(rows[0].find(c.shown), std::string::npos) << c.kb << ": " << rows[0];
    }
}

TEST_F(StatusTablesTest, OnlySuccessfulJobsCountInTheStatistics) {
    History history;
    addJob(history, 3 * 1024 * 1024, "OK");           // 3 GB
    addJob(history, 2 * 1024 * 1024, "write error");  // not counted
    addJob(history, 1024 * 1024, "verify OK");        // contains "OK": counted
    // The first figure counts the jobs since the start, the second also those loaded from a
    // history file. Nothing was loaded here, so both agree: two sessions, and 3 + 1 = 4 GB.
    EXPECT_EQ(text(Status::renderStatistics(history.counters())),
              "<tr>" + cellOf("<i18n>Sessions</i18n>") + cellOf("2") + cellOf("2") + "</tr>\n<tr>" +
                  cellOf("<i18n>GB written</i18n>") + cellOf("4") + cellOf("4") + "</tr>\n");
}

TEST_F(StatusTablesTest, HistoryFileCountsAsBeforeStart) {
    // mkdtemp() writes the name it made over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/riz-status-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/sessions";
    FILE* file = std::fopen(path.c_str(), "we");
    ASSERT_NE(file, nullptr);
    // Words: date time user skipped skipped bytes skipped result initiator addressee ...
    std::fputs("20250101 10:00:00 bob x y 2147483648 z OK a b c d\n", file);
    // A line whose size is no number is dropped as a whole: it gets no row and no session,
    // although its result is OK.
    std::fputs("20250101 11:00:00 bob x y notanumber z OK a b c d\n", file);
    // A tab or several blanks separate words just as one blank does. The underscore in the result
    // stands for a blank, as words cannot contain one; the table shows "failed badly".
    std::fputs("20250102\t10:00:00  eve x y 1048576 z failed_badly a b c d\n", file);
    std::fclose(file);

    History history;
    // Loading comes before the new job, so the two usable lines of the file become rows 1 and 2
    // and the job becomes row 3.
    history.loadHistoryFrom(settings(), path.c_str());
    addJob(history, 1024 * 1024, "OK");
    std::string statistics = text(Status::renderStatistics(history.counters()));
    // Since the start there is one session with 1 GB. The total adds the one successful job of the
    // file, 2147483648 bytes or 2 GB, which makes two sessions and 3 GB; the failed job adds a row
    // but no figures.
    EXPECT_EQ(statistics, "<tr>" + cellOf("<i18n>Sessions</i18n>") + cellOf("1") + cellOf("2") +
                              "</tr>\n<tr>" + cellOf("<i18n>GB written</i18n>") + cellOf("1") +
                              cellOf("3") + "</tr>\n");
    std::string table = text(Status::renderHistory(history, 10, false));
    EXPECT_EQ(rowNumbers(table), (std::vector<int>{3, 2, 1}));
    EXPECT_NE(table.find(cellOf("failed badly")), std::string::npos) << table;
    // The file goes first, since rmdir() removes only an empty directory.
    std::remove(path.c_str());
    rmdir(pattern);
}

TEST_F(StatusTablesTest, HistoryHidesUsersWhenAskedAndEscapesClientTexts) {
    History history;
    setFlag("askForProjectInfo", true);
    const char* project[4] = {"<b>team</b>", "a&b", "\"x\"", "it's"};
    history.addHistory(settings(), "20260101", "12:00:00", "<script>", 1, "OK", project);
    // The flag acts when a job is added: the first row keeps its user name although the flag is
    // off by the time the rows are read.
    setFlag("showUsers", false);
    history.addHistory(settings(), "20260101", "12:00:01", "<script>", 1, "OK", project);
    std::vector<std::string> rows = history.newestRows(2);
    ASSERT_EQ(rows.size(), 2u);
    // Rows come newest first, so rows[0] is the job added with user names hidden and rows[1] the
    // one added before it.
    EXPECT_NE(rows[0].find("<i18n>anonymous</i18n>"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].find("script"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find("&lt;script&gt;"), std::string::npos) << rows[1];
    // Hiding users does not hide the project texts. Both rows show the four of them side by side,
    // with the characters that mean something in HTML replaced by entities.
    for (const std::string& row : rows) {
        EXPECT_EQ(row.find("<b>"), std::string::npos) << row;
        EXPECT_NE(row.find(cellOf("&lt;b&gt;team&lt;/b&gt;") + cellOf("a&amp;b") +
                           cellOf("&quot;x&quot;") + cellOf("it&#39;s")),
                  std::string::npos)
            << row;
    }
}

TEST_F(StatusTablesTest, HistoryBuilderFollowsTheSettings) {
    // This test goes through the shared history because historyTable() takes its rows from there.
    // Clearing also restarts the numbering: the three jobs below get 1 to 3 whatever earlier tests
    // added.
    theHistory().clear();
    setNumber("historyLength", 2);
    setFlag("askForProjectInfo", true);
    for (int i = 0; i < 3; i++) addJob(theHistory(), 1, "OK");
    // Rendered into a string before the history is cleared again; the checks come after the
    // clearing, so that a failed one leaves no rows for other tests.
    std::string table = text(theStatus().historyTable(PageContext(own.context)));
    setNumber("historyLength", 10);
    theHistory().clear();
    // Three jobs and a historyLength of 2 leave rows 3 and 2.
    EXPECT_EQ(rowNumbers(table), (std::vector<int>{3, 2}));
    EXPECT_NE(table.find("<th><i18n>Initiator</i18n></th>"), std::string::npos) << table;
}

// ---- connections and store -------------------------------------------------------------------

TEST_F(StatusTablesTest, ConnectionsAndStoreShowUnknownWithoutAStore) {
    // haveStore is left at its default here, which means that there are no figures from a store.
    ConnectionFigures connections;
    connections.openConnections = 2;
    connections.maxOpenConnections = 10;
    connections.maxOpenSessions = 3;
    std::string withoutStore = text(Status::renderConnections(connections));
    // Only the number of open projects needs the store. The limit of 3 is known without it and is
    // shown next to the "?".
    EXPECT_EQ(withoutStore, "<tr>\n" + cellOf("<i18n>Connections</i18n>") + cellOf("2") +
                                cellOf("10") + "</tr><tr>\n" + cellOf("<i18n>Projects</i18n>") +
                                cellOf("?") + cellOf("3") + "</tr>\n");
    connections.haveStore = true;
    connections.openSessions = 1;
    EXPECT_NE(text(Status::renderConnections(connections))
                  .find(cellOf("<i18n>Projects</i18n>") + cellOf("1") + cellOf("3")),
              std::string::npos);

    StoreFigures store;
    store.maxMBytesPerSession = 800;
    store.sessionsTotal = 4;
    // Without a store all four cells show "?", even those whose figures were set above: haveStore
    // decides, not the value of a figure.
    EXPECT_EQ(text(Status::renderStore(store)),
              "<tr>" + cellOf("? <i18n>projects</i18n>") +
                  cellOf("? <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                  cellOf("? <i18n>MB</i18n>") + cellOf("? <i18n>MB</i18n>") + "</tr>\n");
    store.haveStore = true;
    store.sizeInKBytes = 3 * 1024 + 1023;  // shown in whole MB
    store.maxSizeInKBytes = 4000 * 1024;
    // 3 * 1024 + 1023 KB are 4095 KB, one short of 4 MB, so the cell shows 3.
    EXPECT_EQ(text(Status::renderStore(store)),
              "<tr>" + cellOf("4 <i18n>projects</i18n>") +
                  cellOf("800 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                  cellOf("3 <i18n>MB</i18n>") + cellOf("4000 <i18n>MB</i18n>") + "</tr>\n");
}

// ---- writers ---------------------------------------------------------------------------------

WriterFigures writerIn(int state, int percent = 0) {
    // The user, the peer and the seconds left keep their defaults; a test of a reserved writer
    // sets them itself.
    WriterFigures writer;
    writer.number = 1;
    writer.inquiry = "SIM DRIVE 1.0";
    writer.media = "CD-R, CD-RW";
    writer.state = state;
    writer.percentDone = percent;
    return writer;
}

TEST_F(StatusTablesTest, WriterStatesShowTheirTextAndProgress) {
    // A free writer shows a blank last cell although percentDone is 42. State 9 has no text of its
    // own and gives an empty cell, still with its progress. State 1, the reservation, shows a time
    // in place of a percentage and has its own test.
    struct Case {
        int state;
        const char* stateCell;
        const char* lastCell;
    } cases[] = {
        {0, "<i18n>free</i18n>", "&nbsp;"},
        {2, "<i18n>blanking CD-RW</i18n> (cdrecord)", "&nbsp;42%"},
        {3, "<i18n>creating image</i18n> (mkisofs)", "&nbsp;42%"},
        {4, "<i18n>writing</i18n> (cdrecord)", "&nbsp;42%"},
        {5, "<i18n>fixating</i18n> (cdrecord)", "&nbsp;42%"},
        {6, "<i18n>verifying</i18n>", "&nbsp;42%"},
        {7, "<i18n>reading</i18n>", "&nbsp;42%"},
        {9, "", "&nbsp;42%"},
    };
    for (const Case& c : cases) {
        std::string row = text(Status::renderWriters({writerIn(c.state, 42)}, true));
        EXPECT_EQ(row, "<tr>" + cellOf("1") + cellOf("SIM DRIVE 1.0") + cellOf("CD-R, CD-RW") +
                           cellOf(c.stateCell) + cellOf(c.lastCell) + "</tr>")
            << c.state;
    }
}

TEST_F(StatusTablesTest, ReservedWriterShowsOwnerAndTimeLeft) {
    WriterFigures reserved = writerIn(1);
    reserved.user = "<anna>";
    reserved.peer = "10.0.0.7";
    // 3725 seconds are 1 * 3600 + 2 * 60 + 5, shown as 01:02:05.
    reserved.secondsLeft = 3725;
    std::string shown = text(Status::renderWriters({reserved}, true));
    EXPECT_NE(shown.find(cellOf("<i18n>reserved</i18n> <i18n>by</i18n> &lt;anna&gt;@10.0.0.7") +
                         cellOf("01:02:05")),
              std::string::npos)
        << shown;
    // With users hidden the whole "by user@peer" part goes, the address included, while the time
    // left stays.
    std::string hidden = text(Status::renderWriters({reserved}, false));
    EXPECT_NE(hidden.find(cellOf("<i18n>reserved</i18n>") + cellOf("01:02:05")), std::string::npos)
        << hidden;
    EXPECT_EQ(hidden.find("anna"), std::string::npos);
}

TEST_F(StatusTablesTest, WritersAreReadFromTheSlotTable) {
    Config& config = own.config;
    WriterRecord first, second;
    // The numbers 3 and 4 differ from the slot indexes 0 and 1, so the test notices if an index is
    // shown in place of the configured number.
    first.no = 3;
    first.inquiry = "VENDOR <b> 1.0";
    first.media = "CD-R";
    second.no = 4;
    second.inquiry = "OTHER";
    second.media = "-";
    // Remembers the fields it changes, so that restore() can put the old records and the old count
    // back.
    ScopedSettings writerSettings(config);
    writerSettings.field(config.writers[0], first).field(config.writers[1], second);
    writerSettings.field(config.writerCount, 2);

    // The owner needs a socket object but no connection. It is declared before the owner and so
    // outlives it.
    Socket none(-1);
    Server owner(&none);
    owner.userId = "anna";
    owner.peerName = "192.0.2.1";
    // The time is passed in and not read from a clock, which makes the seconds left exact: 1000065
    // - 1000000 = 65.
    long long now = 1000000;
    ASSERT_TRUE(claimWriterSlot(0, &owner, static_cast<time_t>(now + 65)));
    // The second slot is set directly, without a claim, so it has a state and a progress but no
    // owner.
    writerSlot(1).state = WriterSlot::stateWriting;
    writerSlot(1).percentDone = 57;

    // Both lists are taken while the slots are occupied. They hold copies of the figures, so they
    // can be checked after the slots are free again.
    std::vector<WriterFigures> writers = Status::currentWriters(settings(), now);
    std::vector<WriterFigures> later = Status::currentWriters(settings(), now + 100);
    // The slots belong to the whole process. They are freed before the first assertion, because an
    // ASSERT that fails leaves the test at once and would leave them occupied for the tests that
    // follow.
    releaseWriterSlot(0);
    writerSlot(1).state = WriterSlot::stateFree;
    writerSlot(1).percentDone = 0;
    writerSettings.restore();

    ASSERT_EQ(writers.size(), 2u);
    EXPECT_EQ(writers[0].number, 3);
    EXPECT_EQ(writers[0].state, 1);
    EXPECT_EQ(writers[0].user, "anna");
    EXPECT_EQ(writers[0].peer, "192.0.2.1");
    EXPECT_EQ(writers[0].secondsLeft, 65);
    EXPECT_EQ(later[0].secondsLeft, 0);  // a reservation that has ended shows no time
    // State 4 is the number behind WriterSlot::stateWriting, the same one the table of state texts
    // uses.
    EXPECT_EQ(writers[1].state, 4);
    EXPECT_EQ(writers[1].percentDone, 57);
    EXPECT_TRUE(writers[1].user.empty());

    std::string table = text(Status::renderWriters(writers, true));
    EXPECT_NE(table.find(cellOf("VENDOR &lt;b&gt; 1.0")), std::string::npos) << table;
    EXPECT_NE(table.find(cellOf("00:01:05")), std::string::npos) << table;
    EXPECT_EQ(count(table, "<tr>"), 2u);
}

// A reload detects the writers anew while status pages are read: a page shows each writer as
// one detection found it, never the inquiry of one with the media of another (and, under
// ThreadSanitizer, reads no record while it is rewritten).
TEST_F(StatusTablesTest, WritersReadWhileADetectionRewritesThemAreWholeRecords) {
    Config& config = own.config;
    ScopedSettings writerSettings(config);
    // The first published record is empty, so a page read before the first round may see a blank
    // writer; the check below accepts that.
    writerSettings.field(config.writers[0], WriterRecord()).field(config.writerCount, 1);
    const char* const inquiries[] = {"CDCORP CDW 1.0", "DVDCORP DVDW 2.0"};
    const char* const media[] = {"CD-R", "CD-R, DVD+R, DVD-R"};
    std::atomic<bool> done(false);
    std::atomic<int> reads(0);
    std::atomic<int> mixed(0);
    std::thread pages([&] {
        // Reads at least once even when all rounds are over before this thread gets to run;
        // otherwise the test could pass without having read anything.
        while (!done.load() || reads.load() == 0) {
            for (const WriterFigures& writer :
                 Status::currentWriters(*own.context.settings(), 1000)) {
                // A record is whole if both texts have the same index. An inquiry from one pair
                // with the media of the other matches none of the three conditions and is counted.
                bool first = writer.recordInquiry == inquiries[0] && writer.media == media[0];
                bool second = writer.recordInquiry == inquiries[1] && writer.media == media[1];
                bool blank = writer.recordInquiry.empty() && writer.media.empty();
                if (!first && !second && !blank) mixed++;
            }
            reads++;
        }
    });
    for (int round = 0; round < 400; round++) {
        // The two fields change one after the other without a lock, so the live record is mixed
        // for a moment. Readers must get it only through the snapshot that publishSnapshot() puts
        // in place once both are set.
        WriterRecord& record = config.writers[0];  // as the detection fills it in
        record.inquiry = inquiries[round % 2];
        record.media = media[round % 2];
        config.publishSnapshot();
    }
    // Has to come before join(): the reading thread ends only when it sees this flag.
    done = true;
    pages.join();
    EXPECT_EQ(mixed.load(), 0);
}

// ---- about page ------------------------------------------------------------------------------

ToolVersions someVersions() {
    // cdrdao stays empty for the caller to fill in. The texts of cdrecord and mkisofs hold name
    // and version together, those of the other tools only the version.
    ToolVersions versions;
    versions.cdrecord = "Cdrecord 2.01";
    versions.mkisofs = "mkisofs 2.01";
    versions.dvdRwTools = "7.1";
    versions.mpg123 = "1.31.2";
    versions.ogg123 = "1.4.2";
    versions.sox = "v14.4.2";
    return versions;
}

TEST_F(StatusTablesTest, AboutPageListsTheToolsInOrderWithTheirVersions) {
    ToolVersions versions = someVersions();
    versions.cdrdao = "1.2.4";
    std::string page = text(renderAboutPage(versions));
    EXPECT_EQ(page.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"), 0u);
    EXPECT_NE(page.find("<title>RIZedezuv - <i18n>About</i18n></title>"), std::string::npos);
    EXPECT_NE(page.find("<h2 align=\"center\">RIZedezuv Pro 2.7.3d</h2>\n"), std::string::npos);
    EXPECT_NE(page.find("OpenSSL Project"), std::string::npos);
    EXPECT_NE(page.find("<i18n>Translator(s)</i18n>"), std::string::npos);
    EXPECT_NE(page.find("<i18n>The local</i18n> RIZedezuv <i18n>uses</i18n>\n"), std::string::npos);
    // For cdrecord and mkisofs the whole text is the link; for the others the name is the link and
    // the version follows it. The order here is the order the page must keep.
    const char* inOrder[] = {
        "\">cdrdao</a> 1.2.4</td></tr>\n",     "\">Cdrecord 2.01</a></td></tr>\n",
        "\">dvd+rw-tools</a> 7.1</td></tr>\n", "\">mpg123</a> 1.31.2</td></tr>\n",
        "\">ogg123</a> 1.4.2</td></tr>\n",     "\">sox</a> v14.4.2</td></tr>\n",
        "\">mkisofs 2.01</a></td></tr>\n"};
    size_t last = 0;
    for (const char* row : inOrder) {
        size_t at = page.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << page;
        // Each row has to begin after the one before it, so two swapped rows fail even though both
        // are present.
        EXPECT_GT(at, last) << row;
        last = at;
    }
    // "</body>\n" and "</html>\n" have 8 characters each, so the last 16 must be exactly these two
    // lines.
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
}

TEST_F(StatusTablesTest, AboutPageLeavesOutToolsWithoutVersionAndEscapesVersions) {
    // All versions start empty, and an empty version leaves out the row of its tool. Only the two
    // set below may appear.
    ToolVersions versions;
    versions.cdrecord = "cdrecord <dummy> & co";
    versions.mkisofs = "mkisofs 2.01";
    std::string page = text(renderAboutPage(versions));
    for (const char* name :
         {">cdrdao</a>", ">dvd+rw-tools</a>", ">mpg123</a>", ">ogg123</a>", ">sox</a>"})
        EXPECT_EQ(page.find(name), std::string::npos) << name;
    EXPECT_NE(page.find("\">cdrecord &lt;dummy&gt; &amp; co</a>"), std::string::npos) << page;
    // A stand-in cdrecord links to this project's home, not to the tool's.
    EXPECT_NE(
        page.find(std::string("<a href=\"") + Templates::projectHome + "\">cdrecord &lt;dummy&gt;"),
        std::string::npos)
        << page;
    EXPECT_EQ(page.find("<dummy>"), std::string::npos);
}

TEST_F(StatusTablesTest, AboutPageShowsTheVersionsOfTheToolChecks) {
    Config& config = own.config;
    // Unlike renderAboutPage(), which gets its versions as an argument, aboutPage() has to find
    // them through the page context, so the version is stored in the configuration behind it.
    config.setVersion(config.soxVersion, "v99.1");
    std::string page = text(aboutPage(PageContext(own.context)));
    EXPECT_NE(page.find("\">sox</a> v99.1</td>"), std::string::npos) << page;
}

}  // namespace
