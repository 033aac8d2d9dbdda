// A unit test fixture for code that starts child processes, which need a log directory: a
// private temporary directory whose "log" is the configured log directory, and the settings of
// the test, put back after it. The directory and everything in it is removed after the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/ScopedSettings.h"

class LogDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        settings.set("logDir", dir + "/log");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;                          // the private directory
    TestContext own;                          // over the configuration the process runner reads
    ScopedSettings& settings = own.settings;  // the settings of one test, put back after it
};
