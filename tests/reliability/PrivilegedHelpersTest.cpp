// The set-user-id helpers as they are installed (root-owned copies with the set-user-id bit)
// run by an unprivileged caller (nobody): the root gate's prepareDevice while the path is
// swapped under it, its scheduling priorities, and what the verify program does with a device
// path before it refuses it. Root only (the copies must be owned by root); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/integration/Harness.h"
#include "tests/reliability/ProgramRun.h"

using riz_reliability::nobodyUid;
using riz_reliability::ProgramRun;
using riz_reliability::runAs;

namespace {

const std::string binDir = RIZ_BIN_DIR;
const unsigned int cdromMajor = 11;

class PrivilegedHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the installed helpers are set-user-id root: needs root";
        char pattern[] = "/tmp/riz-rel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0755);  // nobody must reach the copies
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        if (!devScratch.empty()) std::filesystem::remove_all(devScratch, ignored);
    }
    std::string installed(const std::string& program) {
        std::string copy;
        if (!riz_reliability::setUserIdRootCopy(binDir + "/" + program, dir, copy)) return "";
        return copy;
    }
    // A directory of the test's own below /dev, where any user may make files (/dev/shm).
    bool makeDevScratch() {
        std::string path = "/dev/shm/riz-rel-" + std::to_string(getpid());
        if (mkdir(path.c_str(), 0755) != 0) return false;
        devScratch = path;
        return true;
    }
    uid_t ownerOf(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    std::string dir, devScratch;
};

// A directory below /dev that holds a plain file sr0 and a link to a directory outside /dev
// with a CD node sr0 in it are exchanged again and again while nobody asks the gate for
// "<dir>/sr0". A gate that checks a resolved path and then opens it again soon gives the node
// outside /dev away; one that acts on what it opened never does.
TEST_F(PrivilegedHelpersTest, TheGateGivesNoDriveOutsideDevWhileThePathIsSwapped) {
    std::string gate = installed("VORodevUdir");
    if (gate.empty() || !makeDevScratch()) GTEST_SKIP() << "needs a suid-capable /tmp and /dev/shm";
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::string node = outside + "/sr0";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(cdromMajor, 0)) != 0)
        GTEST_SKIP() << "cannot make device nodes here";
    std::string plainDir = devScratch + "/d", link = devScratch + "/l";
    ASSERT_EQ(mkdir(plainDir.c_str(), 0755), 0);
    std::ofstream(plainDir + "/sr0") << "not a drive";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        for (;;) renameat2(AT_FDCWD, plainDir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int tries = 0, givenAt = 0;
    while (tries < 1000 && std::chrono::steady_clock::now() < deadline && givenAt == 0) {
        ProgramRun run = runAs(gate, {"prepareDevice", plainDir + "/sr0", "65534"}, nobodyUid);
        tries++;
        if (run.status == 0 || ownerOf(node) != 0) givenAt = tries;
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    EXPECT_EQ(givenAt, 0) << "the CD node outside /dev went to nobody at try " << givenAt;
    EXPECT_EQ(ownerOf(node), 0u);
    riz_test::reportFigures("root gate race: " + std::to_string(tries) +
                            " swapped-path requests by nobody, " + (givenAt ? "1" : "0") +
                            " nodes outside /dev given away");

    // What the gate is for still works: a drive node below /dev, named through a link.
    std::string drive = devScratch + "/sr9", named = dir + "/cdrom";
    ASSERT_EQ(mknod(drive.c_str(), S_IFBLK | 0600, makedev(cdromMajor, 9)), 0);
    ASSERT_EQ(symlink(drive.c_str(), named.c_str()), 0);
    ProgramRun run = runAs(gate, {"prepareDevice", named, "65534"}, nobodyUid);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ownerOf(drive), static_cast<uid_t>(nobodyUid)) << run.output;
}

// The server asks for round robin at 97; the gate gives nothing above it.
TEST_F(PrivilegedHelpersTest, TheGateGrantsNoPriorityAboveTheServers) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    int policyBefore = sched_getscheduler(child);
    for (const char* priority : {"98", "99"}) {
        ProgramRun run =
            runAs(binDir + "/VORodevUdir", {"setScheduler", std::to_string(child), "RR", priority});
        EXPECT_EQ(run.status, 1) << priority << ": " << run.output;
        EXPECT_NE(run.output.find("is not in 1..97"), std::string::npos) << run.output;
    }
    EXPECT_EQ(sched_getscheduler(child), policyBefore);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Paths in a directory nobody cannot read: a file that exists and one that does not get the
// same answer, the one nobody would get from the system itself.
TEST_F(PrivilegedHelpersTest, TheVerifyProgramTellsNothingAboutPathsTheCallerCannotSee) {
    std::string verify = installed("DIVadovaz");
    if (verify.empty()) GTEST_SKIP() << "needs a suid-capable /tmp";
    std::string hidden = dir + "/private";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    std::ofstream(hidden + "/disc") << "x";
    for (const char* name : {"/disc", "/missing"}) {
        std::string path = hidden + name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-readISOHeader", "16", path},
              std::vector<std::string>{"maxSpeed=4", dir, path}}) {
            ProgramRun run = runAs(verify, args, nobodyUid);
            EXPECT_EQ(run.output, path + ": Permission denied\n") << args[0];
            EXPECT_NE(run.status, 0);
        }
    }
}

// A block device that is no CD/DVD drive, which only root may open: the verify program run by
// nobody must refuse it without opening it (an inotify watch on the node sees every open).
TEST_F(PrivilegedHelpersTest, TheVerifyProgramOpensNoOtherBlockDeviceWithRootRights) {
    std::string verify = installed("DIVadovaz");
    if (verify.empty()) GTEST_SKIP() << "needs a suid-capable /tmp";
    // A node of a block device of this machine that root can open (not a CD drive).
    std::string node = dir + "/disk";
    bool made = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/dev/block", error)) {
        unsigned int major = 0, minor = 0;
        if (std::sscanf(entry.path().filename().c_str(), "%u:%u", &major, &minor) != 2 ||
            major == cdromMajor)
            continue;
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0) continue;
        int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        close(fd);
        made = true;
        break;
    }
    if (!made) GTEST_SKIP() << "no block device to make a node of";
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
    ProgramRun run = runAs(verify, {"-readISOHeader", "16", node}, nobodyUid);
    char events[4096];
    ssize_t got = read(watch, events, sizeof events);
    close(watch);
    EXPECT_LE(got, 0) << "the device was opened";
    EXPECT_EQ(run.output, node + ": is not a CD/DVD drive\n");
    EXPECT_NE(run.status, 0);
}

}  // namespace
