// The log takes its level, debug categories, support form and directory from the LogSettings it
// is given, not from the configuration: a log with settings of its own filters by them, opens
// its file and the connects log in their directory, and follows a change at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/ConnectsLog.h"
#include "foundation/Log.h"
#include "foundation/LogSettings.h"
#include "tests/support/FileText.h"

namespace {

class FixedSettings : public LogSettings {
public:
    int level() const override { return activeLevel; }
    bool supportForm() const override { return false; }
    bool debugNames(const char* name) const override {
        return std::string("Burn,Queue").find(name) != std::string::npos;
    }
    bool logDir(std::string& dir) const override {
        if (directory.empty()) return false;
        dir = directory;
        return true;
    }
    int activeLevel = 3;
    std::string directory;
};

class LogSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-logsettings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        settings.directory = pattern;
        previous = &Log::settings();
        Log::useSettings(&settings);
    }
    void TearDown() override {
        Log::useSettings(previous);
        for (const char* name : {"/log", "/connects"})
            ::unlink((settings.directory + name).c_str());
        ::rmdir(settings.directory.c_str());
    }
    bool has(const std::string& part) {
        return riz_test::readFile(settings.directory + "/log").find(part) != std::string::npos;
    }

    FixedSettings settings;
    const LogSettings* previous = nullptr;
};

TEST_F(LogSettingsTest, TheLogFiltersAndOpensByItsSettings) {
    Log log;
    log.open(false);  // the settings' directory
    log.print(3, "at the level");
    log.print(4, "above the level");
    log.debug("Burn", "a listed category");
    log.debug("Blank", "another category");
    EXPECT_TRUE(has("L3 at the level"));
    EXPECT_FALSE(has("above the level"));
    EXPECT_TRUE(has("Burn a listed category"));
    EXPECT_FALSE(has("another category"));
    EXPECT_TRUE(log.debugEnabled("Queue"));
    EXPECT_FALSE(log.debugEnabled("Process"));

    settings.activeLevel = 9;  // a reload: the next message sees it
    log.print(4, "now shown");
    EXPECT_TRUE(has("L4 now shown"));
    EXPECT_TRUE(log.debugEnabled("Process"));  // above 8 every category is on
}

TEST_F(LogSettingsTest, WithoutADirectoryNothingIsOpenedAndNothingWritten) {
    std::string dir = settings.directory;
    settings.directory.clear();
    Log log;
    log.open(false);
    log.print(1, "dropped");
    appendConnectsLog(std::time(nullptr), "anna", 5, 100);
    settings.directory = dir;
    EXPECT_EQ(::access((dir + "/log").c_str(), F_OK), -1);
    EXPECT_EQ(::access((dir + "/connects").c_str(), F_OK), -1);

    appendConnectsLog(std::time(nullptr), "anna", 5, 100);
    EXPECT_NE(riz_test::readFile(dir + "/connects").find("anna"), std::string::npos);
}

}  // namespace
