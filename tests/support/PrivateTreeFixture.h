// A unit test fixture that moves the process's configuration and log into a private tree:
// root holds etc/ (the configuration directory), log/ and spool/. The test's context
// (TestContext, over the process's configuration: the log and the child processes read it
// too) is what the code under test is handed. A test loads its configuration text with
// loadConfiguration, as the server loads its file at start, and sets up the writers it needs
// with addWriter. After the test the writers are gone again (the configuration is shared by
// the whole test program) and the tree is removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/Config.h"
#include "foundation/Log.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"

class PrivateTreeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* dir : {"/etc", "/log", "/spool"}) mkdir((root + dir).c_str(), 0700);
    }

    void TearDown() override {
        Config& config = configuration();
        for (int i = 0; i < WriterRecord::maxWriters; i++) config.writers[i] = WriterRecord();
        config.writerCount = 0;
        config.publishSnapshot();
        std::error_code error;
        std::filesystem::remove_all(root, error);
        EXPECT_FALSE(error) << "cannot remove " << root << ": " << error.message();
    }

    // Writes text as root/etc/config, loads it as the configuration of the process (the
    // environment names the private directories) and opens the log in root/log.
    void loadConfiguration(const std::string& text) {
        riz_test::writeFile(root + "/etc/config", text);
        setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
        setenv("LOGDIR", (root + "/log").c_str(), 1);
        unsetenv("RIZedezuvConfig");
        Config& config = configuration();
        config.load("");
        config.clearError();
        theLog().openIn((root + "/log").c_str());
    }

    // A fresh writer record at index with its address, raw device and inquiry text; the count
    // of writers grows to include it. The settings are published by the caller once the
    // writers are complete.
    WriterRecord& addWriter(int index, const char* device, const char* raw, const char* inquiry) {
        Config& config = configuration();
        WriterRecord& writer = config.writers[index];
        writer = WriterRecord();
        writer.device.assign(device);
        writer.rawDevice.assign(raw);
        writer.inquiry.assign(inquiry);
        if (config.writerCount <= index) config.writerCount = index + 1;
        return writer;
    }

    // An executable shell script at root/name with body after "#!/bin/sh"; returns its path.
    std::string writeScript(const std::string& name, const std::string& body) {
        std::string path = root + "/" + name;
        riz_test::writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    // The configuration of the test's context, and the settings a job started now takes.
    Config& configuration() { return own.context.config(); }
    ConfigSnapshotPtr jobSettings() { return own.context.settings(); }
    // Makes what the test changed in the configuration's fields the settings in effect.
    void publish() { configuration().publishSnapshot(); }

    std::string root;
    TestContext own;  // the context the code under test is handed
};
