// The job record: the history line with its durations, byte count and escaped words, the CDinfos
// line, and the writing of both with the failure notice (only for failed copies, never when the
// history file cannot be opened) and the status history entry; the record of a job's copy from
// the writer it names and the settings of the job's start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Clock.h"
#include "jobs/JobRecord.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"
#include "web/History.h"

namespace fs = std::filesystem;

namespace {

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    return mktime(&when);
}

JobRecordInputs sampleJob() {
    JobRecordInputs in;
    in.now = localTime(2003, 7, 14, 9, 30, 0);
    in.sessionStartTime = in.now - 3723;  // job started 1:02:03 after the session
    in.jobStartTime = in.now;
    in.slotJobTime = in.now - 65;
    in.userId = "anna";
    in.totalBlocks = 359849;
    in.freeBlocks = 300000;
    in.remainingBlocks = 100000;
    in.sectorSize = 2048;
    in.manufacturerIndex = 12;
    in.writeSpeed = 16;
    in.kind = "S";
    in.result = "OK";
    return in;
}

TEST(JobRecordTest, HistoryLine) {
    JobRecordInputs in = sampleJob();
    EXPECT_EQ(historyLine(in),
              "20030714 09:30:00 anna                 01:02:03 00:01:05 409600000 S OK\n");
    in.result = "power calibration area error";
    in.kind = "SD";
    in.askForProjectInfo = true;
    in.project[0] = "Team A";
    in.project[1] = "";
    in.project[2] = "Disc 1";
    in.project[3] = "photos";
    EXPECT_EQ(historyLine(in),
              "20030714 09:30:00 anna                 01:02:03 00:01:05 409600000 SD "
              "power_calibration_area_error Team_A _ Disc_1 photos\n");
}

TEST(JobRecordTest, TextsOfClientsAndToolsStayOneWordOfOneLine) {
    struct Case {
        const char* text;
        const char* word;
        const char* readBack;  // result and project words (a "_" is a blank)
    } cases[] = {
        {"anna", "anna", "anna"},
        {"two words", "two_words", "two words"},
        {"x\n20991231 00:00:00 y", "x\\x0A20991231_00:00:00_y", "x\n20991231 00:00:00 y"},
        {"tab\tcr\rdel\x7F", "tab\\x09cr\\x0Ddel\\x7F", "tab\tcr\rdel\x7F"},
        {"C:\\x41", "C:\\\\x41", "C:\\x41"},
        {"", "_", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string word = History::fileWord(c.text);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(History::textOfWord(word, true), c.readBack);
    }
    // The user word keeps its underscores; other backslashes stay as they are.
    EXPECT_EQ(History::textOfWord("john_doe\\x20x", false), "john_doe x");
    EXPECT_EQ(History::textOfWord("a\\b\\x4", true), "a\\b\\x4");
    EXPECT_EQ(History::textOfWord("\\x00", true), "\\x00");

    JobRecordInputs in = sampleJob();
    in.userId = "unknown-x\n20991231 00:00:00 bob";
    in.result = "cdrecord said\nbye";
    std::string line = historyLine(in);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    History::FileLine read;
    ASSERT_TRUE(History::parseLine(line.c_str(), read)) << line;
    EXPECT_EQ(read.user, "unknown-x\n20991231_00:00:00_bob");
    EXPECT_EQ(read.result, "cdrecord said\nbye");
    EXPECT_EQ(read.bytes, 409600000);
    EXPECT_EQ(noticeBody(in.now, in).find('\n'), std::string::npos);
}

TEST(JobRecordTest, FailedBurnRecordsTheUploadNotTheMedium) {
    JobRecordInputs in = sampleJob();
    in.sessionKB = 2048;
    EXPECT_EQ(recordedKB(in), 400000);  // written: what the medium record says
    in.result = "growisofs failed";
    in.freeBlocks = 2295104;  // the capacity assumed at the start of a DVD run
    in.remainingBlocks = 0;
    EXPECT_EQ(recordedKB(in), 2048);
    in.sessionKB = -1;  // a copy: no session of its own
    EXPECT_EQ(recordedKB(in), 4590208);
}

TEST(JobRecordTest, BytesAndDurations) {
    EXPECT_EQ(kbWritten(300000, 100000, 2048), 400000);
    EXPECT_EQ(kbWritten(1000, 1000, 2048), 0);
    EXPECT_EQ(kbWritten(1000, 2000, 2048), 0);
    EXPECT_EQ(kbWritten(1000, 0, 512), 500);
    EXPECT_EQ(durationText(0), "00:00:00");
    EXPECT_EQ(durationText(90061), "01:01:01");  // a day and an hour: hours modulo one day
    EXPECT_EQ(durationText(-5), "00:00:00");
}

TEST(JobRecordTest, CdInfosLine) {
    JobRecordInputs in = sampleJob();
    in.result = "write error";
    EXPECT_EQ(cdInfosLine(in),
              "12     -1   -1        unknown  R 359849 300000 100000 16 write_error\n");
    in.erasable = 1;
    in.manufacturerIndex = -2;
    EXPECT_EQ(cdInfosLine(in).substr(0, 36), "-2     -1   -1        unknown RW 359");
}

// Writes records into a private log directory, with a stand-in mail program that keeps its
// arguments and standard input.
class JobRecordFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        mail = dir + "/mail";
        std::ofstream(mail) << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << dir << "/mails\necho >> "
                            << dir << "/mails\ncat >> " << dir << "/mails\necho >> " << dir
                            << "/mails\n";
        chmod(mail.c_str(), 0755);
        setFlag("showUsers", true);
        setFlag("askForProjectInfo", false);
        theHistory().clear();
    }
    void TearDown() override {
        fs::remove_all(dir);
        theHistory().clear();
    }
    void setFlag(const char* name, bool value) { settings.set(name, value); }
    bool write(const JobRecordInputs& in, const char* to = "admin@example.org") {
        return writeJobRecordFiles(dir + "/", in, in.now - 100, "anna@127.0.0.1", to, mail.c_str());
    }

    std::string dir, mail;
    // The flags a test sets, put back after it, in the configuration the history's sink reads.
    TestContext own;
    ScopedSettings& settings = own.settings;
};

TEST_F(JobRecordFilesTest, FailedCopyMailsOneNoticeAndRecordsEverything) {
    JobRecordInputs in = sampleJob();
    in.result = "write error; rm -rf /";
    ASSERT_TRUE(write(in));
    in.result = "OK";
    ASSERT_TRUE(write(in));
    std::string history = riz_test::readFile(dir + "/sessions");
    EXPECT_NE(history.find(" S write_error;_rm_-rf_/\n"), std::string::npos) << history;
    EXPECT_NE(history.find(" S OK\n"), std::string::npos);
    // The notice goes out in a thread of its own.
    const std::string notice =
        "-s|CD-Writer-Error|--|admin@example.org|\n20030714 09:28:20 anna S write error; rm "
        "-rf /\n";
    for (int i = 0; i < 200 && riz_test::readFile(dir + "/mails") != notice; i++) usleep(50000);
    EXPECT_EQ(riz_test::readFile(dir + "/mails"),
              "-s|CD-Writer-Error|--|admin@example.org|\n20030714 09:28:20 anna S "
              "write_error;_rm_-rf_/\n");
    std::string infos = riz_test::readFile(dir + "/CDinfos");
    EXPECT_NE(infos.find(" write_error;_rm_-rf_/\n"), std::string::npos);
    EXPECT_NE(infos.find(" OK\n"), std::string::npos);

    History::Counters counts = theHistory().counters();
    EXPECT_EQ(counts.sequence, 2);
    EXPECT_EQ(counts.sessionsSinceStart, 1);
    EXPECT_EQ(counts.mbSinceStart, 390);  // 400000 KB
    std::vector<std::string> rows = theHistory().newestRows(5);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find(">20030714<"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(">09:30:00<"), std::string::npos);
    EXPECT_NE(rows[1].find("anna@127.0.0.1"), std::string::npos);
    EXPECT_NE(rows[1].find("390 MB"), std::string::npos);
}

TEST_F(JobRecordFilesTest, NoAddressNoMail) {
    JobRecordInputs in = sampleJob();
    in.result = "failed";
    ASSERT_TRUE(write(in, nullptr));
    ASSERT_TRUE(write(in, ""));
    EXPECT_FALSE(fs::exists(dir + "/mails"));
}

TEST_F(JobRecordFilesTest, UnwritableHistorySkipsTheWholeRecord) {
    fs::create_directories(dir + "/sessions");  // a directory cannot be appended to
    JobRecordInputs in = sampleJob();
    in.result = "failed";
    EXPECT_FALSE(write(in));
    EXPECT_FALSE(fs::exists(dir + "/mails"));
    EXPECT_FALSE(fs::exists(dir + "/CDinfos"));
    EXPECT_EQ(theHistory().counters().sequence, 0);
}

TEST_F(JobRecordFilesTest, HistoryFileReadsBackIntoTheRing) {
    JobRecordInputs in = sampleJob();
    in.askForProjectInfo = true;
    in.project[0] = "<b>Team</b>";
    ASSERT_TRUE(write(in));
    in.result = "write error";
    ASSERT_TRUE(write(in));
    theHistory().clear();
    setFlag("askForProjectInfo", true);
    theHistory().loadHistoryFrom(*own.context.settings(), (dir + "/sessions").c_str());
    History::Counters counts = theHistory().counters();
    EXPECT_EQ(counts.sequence, 2);
    EXPECT_EQ(counts.sessionsBefore, 1);
    EXPECT_EQ(counts.mbBefore, 390);
    EXPECT_EQ(counts.sessionsSinceStart, 0);
    std::vector<std::string> rows = theHistory().newestRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(">write error<"), std::string::npos) << rows[0];
    // A client's text is shown, never interpreted as markup.
    EXPECT_NE(rows[0].find("&lt;b&gt;Team&lt;/b&gt;"), std::string::npos) << rows[0];
}

// The record of a copy reads the writer the job names (not the one the calling thread may hold)
// and the settings the job took at its start: a reload meanwhile moves the log directory, the
// record still goes where the job began.
TEST_F(JobRecordFilesTest, ACopysRecordComesFromItsWriterAndTheJobsSettings) {
    settings.set("logDir", dir);
    ConfigSnapshotPtr jobSettings = own.context.settings();
    settings.set("logDir", dir + "/elsewhere");
    Server connection(nullptr, own.context);
    connection.userId.assign("anna");
    time_t jobStart = Clock::now() - 100;
    connection.sessionStartTime = jobStart - 3723;
    WriterSlot& slot = writerSlot(2);
    slot.medium.reset();
    slot.medium.freeBlocks = 300000;
    slot.medium.remainingBlocks = 100000;
    slot.medium.sectorSize = 2048;
    JobRecord(connection, 2, jobSettings, jobStart).writeJobRecord("SD", "OK");
    slot.medium.reset();
    std::string history = riz_test::readFile(dir + "/sessions");
    EXPECT_NE(history.find(" anna "), std::string::npos) << history;
    EXPECT_NE(history.find(" 01:02:03 "), std::string::npos) << history;
    EXPECT_NE(history.find(" 409600000 SD OK\n"), std::string::npos) << history;
    EXPECT_FALSE(fs::exists(dir + "/elsewhere/sessions"));
}

}  // namespace
