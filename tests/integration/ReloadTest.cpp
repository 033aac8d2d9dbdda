// End-to-end tests of the reload's environment and tool checks: the real daemon in a private
// tree, configured so that every check passes, then broken in one place at a time. A broken
// environment must become the configuration error (logged as "reload(): " + message) and make
// the command server refuse clients with the pointer to the web pages.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::DaemonTest;

namespace {}  // namespace

class ReloadTest : public DaemonTest {
protected:
    // Simulated writers and the real image builder: a configuration whose checks all pass.
    void useWorkingTools(bool simulated = true) {
        harness.addConfigLine(simulated ? "simulation = on" : "simulation = off");
        harness.addConfigLine("verify = 0");
        harness.setEnv("SIMDRIVE_STATE", harness.root + "/sim");
    }

    // The reply a client gets to "TUKP": the greeting up to its final line.
    std::vector<std::string> greet() {
        auto client = harness.connect();
        EXPECT_TRUE(client->sendLine("TUKP"));
        return client->readUntilFinal();
    }

    // Starts the daemon and expects its reload to have failed with message: clients are refused.
    void expectRefusedWith(const std::string& message) {
        ASSERT_TRUE(harness.start()) << harness.lastError();
        std::vector<std::string> greeting = greet();
        ASSERT_FALSE(greeting.empty());
        EXPECT_EQ(greeting.back().rfind("ERR Server Configuration Error - see http://", 0), 0u)
            << riz_test::joinLines(greeting);
        EXPECT_EQ(reloadError(), message);
    }

    // The message the reload recorded, from its log line.
    std::string reloadError() {
        for (const std::string& line : harness.logLines()) {
            size_t at = line.find(" L1 reload(): ");
            if (at != std::string::npos) return line.substr(at + 14);
        }
        return "";
    }
};

TEST_F(ReloadTest, WorkingToolsLetClientsIn) {
    useWorkingTools();
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> greeting = greet();
    EXPECT_EQ(greeting.back(), "OK connected")
        << riz_test::joinLines(greeting) << harness.readLog();
    EXPECT_EQ(reloadError(), "");
}

// One way of breaking the environment: what to do to the working tree, and the message the
// reload must record for it.
struct Breakage {
    const char* name;
    std::function<void(riz_test::Harness&)> apply;
    std::function<std::string(riz_test::Harness&)> message;
    bool simulated = true;  // the working configuration uses the simulated writers
};

void PrintTo(const Breakage& breakage, std::ostream* out) {
    *out << breakage.name;
}

class ReloadRefusalTest : public ReloadTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(ReloadRefusalTest, BrokenEnvironmentRefusesClients) {
    useWorkingTools(GetParam().simulated);
    GetParam().apply(harness);
    expectRefusedWith(GetParam().message(harness));
}

namespace {

// A shell script in the tree's tool directory that prints text and ends with status.
void script(riz_test::Harness& h, const std::string& name, const std::string& text,
            int status = 0) {
    h.addTool(name,
              "#!/bin/sh\ncat <<'END'\n" + text + "\nEND\nexit " + std::to_string(status) + "\n");
}

const Breakage breakages[] = {
    {"MissingProjectsDir", [](riz_test::Harness& h) { rmdir(h.projectsDir.c_str()); },
     [](riz_test::Harness& h) { return "projectsDir " + h.projectsDir + " does not exist"; }},
    {"MissingSpoolDir", [](riz_test::Harness& h) { rmdir(h.spoolDir.c_str()); },
     [](riz_test::Harness& h) { return "spoolDir " + h.spoolDir + " does not exist"; }},
    // Without simulation the writing tools' internal copies are used; none is installed here.
    {"UnreadableInternalTool", [](riz_test::Harness&) {},
     [](riz_test::Harness& h) {
         return "Cannot read the required tool " + h.toolDir + "/cdrecord";
     },
     false},
    {"OldGrowisofs",
     [](riz_test::Harness& h) {
         script(h, "growisofs-old", "* growisofs by <someone>, version 5.9,");
         h.addConfigLine("growisofsSimulationPath = " + h.toolDir + "/growisofs-old");
     },
     [](riz_test::Harness&) { return std::string("growisofs 5.9 is too old"); }},
    {"PatchedCdrecord",
     [](riz_test::Harness& h) {
         script(h, "cdrecord-patched",
                "Cdrecord 2.01a34-dvd (i686-pc-linux-gnu) Copyright (C) 1995-2004 someone");
         h.addConfigLine("cdrecordSimulationPath = " + h.toolDir + "/cdrecord-patched");
     },
     [](riz_test::Harness&) { return std::string("no original cdrecord"); }},
    {"OggDecoderReleaseCandidate",
     [](riz_test::Harness& h) {
         script(h, "ogg123", "ogg123 from vorbis-tools 1.0rc3");
         h.addConfigLine("oggDecoding = on");
         h.addConfigLine("ogg123Path = " + h.toolDir + "/ogg123");
     },
     [](riz_test::Harness&) {
         return std::string(
             "ogg123 from vorbis-tools 1.0rc3 does not work with quillomat. Get 1.0!");
     }},
    {"MissingSox", [](riz_test::Harness& h) { h.addConfigLine("soxPath = " + h.toolDir + "/sox"); },
     [](riz_test::Harness& h) { return "The tool sox (" + h.toolDir + "/sox) does not exist"; }},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, ReloadRefusalTest, ::testing::ValuesIn(breakages),
                         [](const ::testing::TestParamInfo<Breakage>& info) {
                             return std::string(info.param.name);
                         });

// The server gives up root rights at start; a writing tool that is not set-user-id root cannot
// then drive the writer. Needs root to start the daemon as another user.
TEST_F(ReloadTest, ToolThatIsNotSetUserIdRootIsRefusedForAnUnprivilegedServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the daemon to another user";
    useWorkingTools(false);
    harness.addRootConfigLine("user = nobody");
    harness.addRootConfigLine("group = nogroup");
    std::string tool = harness.addTool("cdrecord", "#!/bin/sh\nexit 0\n");
    // The unprivileged server must reach its tree and write its log.
    ASSERT_EQ(chmod(harness.root.c_str(), 0755), 0);
    ASSERT_EQ(chown(harness.logDir.c_str(), 65534, 65534), 0);
    expectRefusedWith("Cannot run " + tool + " as root");
}

// The Debian tools as they are installed pass every check and their versions are read. The
// writer is a simulated one (no drive here), found through its disc file as raw device.
TEST_F(ReloadTest, InstalledDebianToolsPassTheChecks) {
    useWorkingTools(false);
    harness.addConfigLine("MP3decoding = on");
    harness.addConfigLine("oggDecoding = on");
    harness.addTool("cdrecord", "#!/bin/sh\nexec '" + riz_test::Harness::binDir() +
                                    "/cdrecord-dummy' \"$@\"\n");
    riz_test::ProgramResult disc =
        harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", {"disc", "0"});
    ASSERT_EQ(disc.exitStatus, 0) << disc.err;
    std::string discFile = disc.out.substr(0, disc.out.find('\n'));
    harness.addConfigLine("devices = 0,0,0 " + discFile);

    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> greeting = greet();
    EXPECT_EQ(greeting.back(), "OK connected") << riz_test::joinLines(greeting) << reloadError();
    std::vector<std::string> log = harness.logLines();
    for (const char* found : {"growisofs: 7.1", "Config::testMkisofs(): mkisofs 2.01",
                              "mpg123: 1.31", "ogg123: from vorbis-tools 1.4", "sox: 14.4"})
        EXPECT_TRUE(anyLineContains(log, found)) << found;
}

// An unprivileged server (user nobody) with the simulated writers: what it must own or be able
// to write, in the order the reload checks it. Each case gives the server one thing more.
struct UnprivilegedCase {
    const char* name;
    int given;  // how many of the steps below the server's user got
    std::function<std::string(riz_test::Harness&)> message;  // "" : clients are let in
};

void PrintTo(const UnprivilegedCase& c, std::ostream* out) {
    *out << c.name;
}

class UnprivilegedReloadTest : public ReloadTest,
                               public ::testing::WithParamInterface<UnprivilegedCase> {};

TEST_P(UnprivilegedReloadTest, ServersUserMustOwnItsFilesAndDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the daemon to another user";
    const uid_t nobody = 65534;
    useWorkingTools();
    harness.addRootConfigLine("user = nobody");
    harness.addRootConfigLine("group = nogroup");
    harness.writeFile("etc/accounts", "");
    harness.writeFile("etc/password", "not the default\n", 0600);
    harness.writeConfiguration();
    ASSERT_EQ(chmod(harness.root.c_str(), 0755), 0);
    std::string sim = harness.root + "/sim";
    ASSERT_EQ(mkdir(sim.c_str(), 0755), 0);
    for (const std::string& path : {harness.logDir, sim})
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    const std::vector<std::vector<std::string>> steps = {
        {harness.configDir + "/accounts", harness.configFile, harness.configDir + "/password"},
        {harness.projectsDir},
        {harness.spoolDir},
    };
    for (int i = 0; i < GetParam().given; i++)
        for (const std::string& path : steps[i]) ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);

    std::string message = GetParam().message(harness);
    if (!message.empty()) {
        expectRefusedWith(message);
        return;
    }
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> greeting = greet();
    EXPECT_EQ(greeting.back(), "OK connected") << riz_test::joinLines(greeting) << reloadError();
}

const UnprivilegedCase unprivilegedCases[] = {
    {"AccountsFileNotTheServersUsers", 0,
     [](riz_test::Harness& h) {
         return "The user \"nobody\" cannot read and/or write the accounts \"" + h.configDir +
                "/accounts\"";
     }},
    {"ProjectsDirNotWritable", 1,
     [](riz_test::Harness& h) {
         return "projectsDir " + h.projectsDir +
                " or a file below it is not read and/or writable by the user \"nobody\"";
     }},
    {"SpoolDirNotOwned", 2,
     [](riz_test::Harness& h) {
         return "spoolDir " + h.spoolDir +
                " or a file below it is not owned by the user \"nobody\"";
     }},
    {"EverythingGiven", 3, [](riz_test::Harness&) { return std::string(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnprivilegedReloadTest, ::testing::ValuesIn(unprivilegedCases),
                         [](const ::testing::TestParamInfo<UnprivilegedCase>& info) {
                             return std::string(info.param.name);
                         });
