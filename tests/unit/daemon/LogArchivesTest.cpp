// Retention of the daily log archives: which names are archives, and one tidying pass over a
// directory with old, recent, compressed and foreign files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/LogArchives.h"

namespace {

// Checks LogArchives from two sides: parseName runs over a table of names, and tidy runs on real
// files in a directory made afresh for each fixture test. Those tests write their files first,
// then pass tidy a fixed time instead of the clock, so the ages of the dated names stay the same
// on whatever day the test runs. The result is judged from the disk alone, by which names exist
// and by the text unpacked from the compressed files.
std::string readGzip(const std::string& path) {
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return "(cannot open)";
    char buffer[4096];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    gzclose(file);
    return text;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Noon of a day in local time.
time_t localNoon(int year, int month, int day) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 21 December 2026 is stored as 126, 11
    // and 21.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    // A negative value makes mktime work out whether daylight saving time applies on that day.
    t.tm_isdst = -1;
    return mktime(&t);
}

class LogArchivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and is copied to dir only afterwards.
        char pattern[] = "/tmp/riz-archives.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before tidy runs.
        std::ofstream(dir + "/" + name) << text;
    }
    std::string dir;
};

}  // namespace

TEST(LogArchiveNameTest, OnlyTheDailyArchivesNamesCount) {
    struct Case {
        const char* name;
        bool archive;
        int date;
        bool compressed;
    } cases[] = {
        {"log-20261219.txt", true, 20261219, false},
        {"log-20261219.txta", true, 20261219, false},
        {"log-20261219.txtz.gz", true, 20261219, true},
        {"log-20261219.txt.gz", true, 20261219, true},
        {"log", false, 0, false},
        {"connects", false, 0, false},
        {"connects.1.gz", false, 0, false},
        {"log-2026121.txt", false, 0, false},
        {"log-20261219.txtA", false, 0, false},
        {"log-20261219.txtab", false, 0, false},
        {"log-20261219.txt.gz.partial", false, 0, false},
        {"log-20261219.log", false, 0, false},
    };
    for (const Case& c : cases) {
        int date = 0;
        bool compressed = false;
        EXPECT_EQ(LogArchives::parseName(c.name, date, compressed), c.archive) << c.name;
        // For a refused name only the return value counts; date and compressed are not looked at.
        if (!c.archive) continue;
        EXPECT_EQ(date, c.date) << c.name;
        EXPECT_EQ(compressed, c.compressed) << c.name;
    }
}

// With 30 days counted back from 21 December the limit falls on 21 November: that day's archive is
// still kept, while the one of 20 November goes, although it is already compressed.
TEST_F(LogArchivesTest, RecentArchivesAreCompressedOldOnesRemovedOthersLeft) {
    write("log-20261101.txt", "fifty days ago\n");
    write("log-20261120.txt.gz", "thirty-one days ago\n");
    write("log-20261121.txt", "thirty days ago\n");
    write("log-20261220.txt", "yesterday\n");
    write("log-20261220.txta", "yesterday, second\n");
    write("log", "today\n");
    write("connects", "connections\n");
    write("sessions", "history\n");
    LogArchives::tidy(dir, 30, localNoon(2026, 12, 21));

    EXPECT_FALSE(exists(dir + "/log-20261101.txt"));
    EXPECT_FALSE(exists(dir + "/log-20261120.txt.gz"));
    for (const char* kept : {"log-20261121.txt", "log-20261220.txt", "log-20261220.txta"}) {
        std::string path = dir + "/" + kept;
        EXPECT_FALSE(exists(path)) << kept << " left uncompressed";
        EXPECT_TRUE(exists(path + ".gz")) << kept;
    }
    EXPECT_EQ(readGzip(dir + "/log-20261220.txt.gz"), "yesterday\n");
    EXPECT_EQ(readGzip(dir + "/log-20261220.txta.gz"), "yesterday, second\n");
    for (const char* other : {"log", "connects", "sessions"})
        EXPECT_TRUE(exists(dir + "/" + other)) << other;
}

// A limit of 0 switches removal off but not compression, so the archive from 2020 survives as a
// .gz file.
TEST_F(LogArchivesTest, NoDaysKeepsEveryArchive) {
    write("log-20200101.txt", "long ago\n");
    LogArchives::tidy(dir, 0, localNoon(2026, 12, 21));
    EXPECT_EQ(readGzip(dir + "/log-20200101.txt.gz"), "long ago\n");
}

TEST_F(LogArchivesTest, ACompressedCopyLeftByAnInterruptedRunWins) {
    // The copy was renamed into place, the original not yet removed.
    gzFile file = gzopen((dir + "/log-20261220.txt.gz").c_str(), "wb");
    gzputs(file, "whole\n");
    // Closing writes out the buffered data and the gzip trailer, so the copy is complete before
    // tidy sees it.
    gzclose(file);
    write("log-20261220.txt", "whole\n");
    LogArchives::tidy(dir, 30, localNoon(2026, 12, 21));
    EXPECT_FALSE(exists(dir + "/log-20261220.txt"));
    EXPECT_EQ(readGzip(dir + "/log-20261220.txt.gz"), "whole\n");
}
