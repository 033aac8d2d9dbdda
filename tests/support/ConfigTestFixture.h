// A private configuration tree for the configuration tests: the environment variables of the
// directory search point into a fresh temporary directory (restored afterwards), and the
// configuration of the test's context (the process's: the log reads it too) is loaded from
// files the test writes there.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        etc = root + "/etc";
        mkdir(etc.c_str(), 0755);
        static const char* const names[] = {
            "CONFIGDIR", "RIZedezuvConfig", "BINDIR",      "TOOLSDIR", "EXPORTDIR",
            "HTTPDIR",   "LOGDIR",          "PROJECTSDIR", "SPOOLDIR", "HOME"};
        for (const char* name : names) {
            const char* value = getenv(name);
            if (value) saved[name] = value;
            unsetenv(name);
        }
        setenv("CONFIGDIR", etc.c_str(), 1);
        setenv("LOGDIR", (root + "/log").c_str(), 1);
        setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
        setenv("BINDIR", (root + "/bin").c_str(), 1);
        setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
    }

    void TearDown() override {
        for (const char* name : {"CONFIGDIR", "RIZedezuvConfig", "BINDIR", "TOOLSDIR", "EXPORTDIR",
                                 "HTTPDIR", "LOGDIR", "PROJECTSDIR", "SPOOLDIR", "HOME"})
            unsetenv(name);
        for (auto& entry : saved) setenv(entry.first.c_str(), entry.second.c_str(), 1);
        nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
        return remove(path);
    }

    void writeFile(const std::string& path, const std::string& text) {
        riz_test::writeFile(path, text);
    }
    std::string readFile(const std::string& path) { return riz_test::readFile(path); }

    bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // Writes the main file and the root file (none when null) and loads the configuration. The
    // first password goes to standard output; it is captured so test output stays clean.
    Config& loadWith(const std::string& mainText, const char* rootText = nullptr) {
        writeFile(etc + "/config", mainText);
        if (rootText)
            writeFile(etc + "/config-root", rootText);
        else
            unlink((etc + "/config-root").c_str());
        ::testing::internal::CaptureStdout();
        configuration().load("");
        loadOutput = ::testing::internal::GetCapturedStdout();
        return configuration();
    }

    // The configuration the test loads, of its context.
    Config& configuration() { return own.context.config(); }
    std::string errorText() { return configuration().getErrorText().cStr(); }

    // The error text recorded for a bad line of the main file.
    std::string lineError(int line, const std::string& keyAndValue, const std::string& text,
                          const std::string& file = "config") {
        return "Error in " + etc + "/" + file + ": line " + std::to_string(line) + ": \"" +
               keyAndValue + "\": " + text;
    }

    std::string root;
    std::string etc;
    std::string loadOutput;
    std::map<std::string, std::string> saved;
    TestContext own;  // the test's context and its settings, put back after it
};
