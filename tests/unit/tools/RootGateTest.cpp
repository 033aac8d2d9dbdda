// The root gate program, run as the built binary: its fixed table of requests and the
// refusal of every argument it must not act on, prepareDevice on a simulated drive file,
// setScheduler on a child of the test, the PAM request's input checks, and the refusal of the
// simulation option in a set-user-id copy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "protocol/Login.h"
#include "tests/support/RunAsUser.h"
#include "tests/support/ScopedSettings.h"

extern char** environ;

namespace {

const std::string gatePath = std::string(RIZ_BIN_DIR) + "/VORodevUdir";

using GateRun = riz_test::UserRun;

// Runs a gate binary with the arguments, feeding input on its standard input; with asUid
// (only possible for a root test) the gate is started by that user and group.
GateRun runGate(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& program = gatePath, int asUid = -1) {
    GateRun run = riz_test::runAsUser(program, args, input, asUid);
    // The gate neither fails to start nor dies of a signal without a word.
    if (run.status == -1 && run.output.empty()) ADD_FAILURE() << "cannot run " << program;
    return run;
}

class RootGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(gatePath.c_str(), X_OK), 0) << gatePath << " is not built";
        char pattern[] = "/tmp/riz-gate-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        uid = std::to_string(getuid());
    }
    void TearDown() override {
        for (const std::string& name : created) unlink(name.c_str());
        rmdir(dir.c_str());
    }
    std::string file(const std::string& name, mode_t mode) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "disc bytes";
        chmod(path.c_str(), mode);
        created.push_back(path);
        return path;
    }
    // An installed-like copy of the gate: owned by owner, set-user-id, in the private
    // directory (opened for everybody to reach it). Skips the test where that is impossible.
    bool setUserIdCopy(uid_t owner, std::string& copy) {
        if (getuid() != 0) return false;
        struct statvfs fs;
        if (statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) return false;
        chmod(dir.c_str(), 0755);
        copy = dir + "/VORodevUdir";
        {
            std::ifstream from(gatePath, std::ios::binary);
            std::ofstream to(copy, std::ios::binary);
            to << from.rdbuf();
        }
        created.push_back(copy);
        return chown(copy.c_str(), owner, owner) == 0 && chmod(copy.c_str(), 04755) == 0;
    }
    std::string dir;
    std::string uid;
    std::vector<std::string> created;
};

struct RefusalCase {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
};

TEST_F(RootGateTest, RefusesEverythingOutsideItsTable) {
    std::string plain = file("disc", 0600);
    std::string link = dir + "/null-link";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    created.push_back(link);
    std::string otherUid = std::to_string(getuid() + 1);
    std::string longId(300, 'a');
    const RefusalCase cases[] = {
        {{}, "", 2, "usage"},
        {{"bogus"}, "", 2, "usage"},
        {{"prepareDevice"}, "", 2, "usage"},
        {{"prepareDevice", "/dev/null"}, "", 2, "usage"},
        {{"prepareDevice", "/dev/null", uid, "x"}, "", 2, "usage"},
        {{"PREPAREDEVICE", "/dev/null", uid}, "", 2, "usage"},
        {{"prepareDevice", "/dev/null", "12x"}, "", 1, "invalid user id"},
        {{"prepareDevice", "/dev/null", "-1"}, "", 1, "invalid user id"},
        {{"prepareDevice", "/dev/null", ""}, "", 1, "invalid user id"},
        {{"prepareDevice", "/dev/null", "99999999999"}, "", 1, "invalid user id"},
        {{"prepareDevice", "/dev/null", otherUid}, "", 1, "is not the caller's"},
        {{"prepareDevice", "dev/null", uid}, "", 1, "not an absolute device path"},
        {{"prepareDevice", "/dev/null\nprepareDevice: ok", uid}, "", 1, "not an absolute"},
        {{"prepareDevice", "/dev/null", uid}, "", 1, "/dev/null is not a CD/DVD drive"},
        {{"prepareDevice", link, uid}, "", 1, "/dev/null is not a CD/DVD drive"},
        {{"prepareDevice", "/dev", uid}, "", 1, "not a CD/DVD drive"},
        {{"prepareDevice", plain, uid}, "", 1, "not a CD/DVD drive"},
        {{"prepareDevice", dir + "/missing", uid}, "", 1, "cannot find"},
        {{"-simulation", "prepareDevice", "/dev/null", uid}, "", 1, "not a CD/DVD drive"},
        {{"-simulation", "setScheduler", "1", "RR", "97"}, "", 2, "usage"},
        {{"setScheduler", "1", "RR"}, "", 2, "usage"},
        {{"setScheduler", "abc", "RR", "97"}, "", 1, "invalid process id"},
        {{"setScheduler", "0", "RR", "97"}, "", 1, "invalid process id"},
        {{"setScheduler", "-5", "RR", "97"}, "", 1, "invalid process id"},
        {{"setScheduler", "99999999", "RR", "97"}, "", 1, "invalid process id"},
        {{"setScheduler", "1", "FIFO", "97"}, "", 1, "unknown policy"},
        {{"setScheduler", "1", "rr", "97"}, "", 1, "unknown policy"},
        {{"setScheduler", "1", "RR", "0"}, "", 1, "priority"},
        {{"setScheduler", "1", "RR", "100"}, "", 1, "priority"},
        {{"setScheduler", "1", "RR", "9x"}, "", 1, "priority"},
        {{"setScheduler", "4194303", "RR", "97"}, "", 1, "no process"},
        {{"-scsi", "now"}, "", 2, "usage"},
        {{"-pam", "root"}, "", 2, "usage"},
        {{"-pam"}, "", 1, "no valid user id line"},
        {{"-pam"}, "\npassword\n", 1, "no valid user id line"},
        {{"-pam"}, "bad\x01id\npassword\n", 1, "no valid user id line"},
        {{"-pam"}, longId + "\npassword\n", 1, "no valid user id line"},
        {{"-pam"}, "someone\n", 1, "no valid password line"},
        {{"-pam"}, "someone\npass\x7fword\n", 1, "no valid password line"},
        {{"-pam"}, "someone\n" + std::string(1100, 'p') + "\n", 1, "no valid password line"},
    };
    for (const RefusalCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        GateRun run = runGate(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << shown << ": " << run.output;
        EXPECT_EQ(run.output.find("authenticated"), std::string::npos) << shown;
        // One line per answer: no argument may forge a second one.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << shown << ": " << run.output;
    }
}

TEST_F(RootGateTest, ASimulatedDriveFileBecomesReadableAndWritable) {
    std::string disc = file("sr0", 0040);
    GateRun run = runGate({"-simulation", "prepareDevice", disc, uid});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("belongs to user " + uid), std::string::npos) << run.output;
    struct stat st;
    ASSERT_EQ(stat(disc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(RootGateTest, AWrongPasswordIsNeverAuthenticated) {
    GateRun run = runGate({"-pam"}, "riz-no-such-user-authenticated\nwrong\n");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.find("authenticated"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("access denied"), std::string::npos) << run.output;
}

TEST_F(RootGateTest, SetSchedulerActsOnlyOnTheCallersProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    GateRun run = runGate({"setScheduler", std::to_string(child), "RR", "97"});
    int policy = sched_getscheduler(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Whether the kernel grants real-time scheduling depends on the machine (privilege,
    // container limits); what the gate says must match what happened.
    if (run.status == 0) {
        EXPECT_EQ(policy, SCHED_RR) << run.output;
        EXPECT_NE(run.output.find("runs with RR 97"), std::string::npos) << run.output;
    } else {
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(policy, SCHED_RR);
        EXPECT_NE(run.output.find("cannot set process"), std::string::npos) << run.output;
    }
    if (getuid() != 0) {
        GateRun init = runGate({"setScheduler", "1", "RR", "97"});
        EXPECT_EQ(init.status, 1) << init.output;
        EXPECT_NE(init.output.find("not one of the caller's"), std::string::npos) << init.output;
    }
}

// A copy of the gate that is set-user-id to another user (nobody), run by root, stands in for
// the installed gate: it must refuse the plain-file option, and dropping the borrowed id must
// work and be verified for a caller who is root.
TEST_F(RootGateTest, ASetUserIdGateRefusesTheSimulationOption) {
    std::string copy;
    if (!setUserIdCopy(65534, copy)) GTEST_SKIP() << "needs root and a suid-capable /tmp";
    std::string disc = file("sr0", 0600);
    GateRun run = runGate({"-simulation", "prepareDevice", disc, uid}, "", copy);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("not available in a set-user-id gate"), std::string::npos)
        << run.output;
    GateRun device = runGate({"prepareDevice", "/dev/null", uid}, "", copy);
    EXPECT_EQ(device.status, 1) << device.output;
    EXPECT_NE(device.output.find("not a CD/DVD drive"), std::string::npos) << device.output;
}

// The installed case proper: a root-owned set-user-id copy run by an unprivileged user.
TEST_F(RootGateTest, AnInstalledGateActsOnlyForItsCaller) {
    std::string copy;
    if (!setUserIdCopy(0, copy)) GTEST_SKIP() << "needs root and a suid-capable /tmp";
    const int nobody = 65534;
    const std::string me = std::to_string(nobody);
    std::string rootOnly = dir + "/private";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    std::string hidden = rootOnly + "/disc";
    std::ofstream(hidden) << "x";
    std::string disc = file("sr0", 0600);
    const int initPolicy = sched_getscheduler(1);
    const RefusalCase cases[] = {
        {{"prepareDevice", "/dev/null", me}, "", 1, "not a CD/DVD drive"},
        {{"prepareDevice", "/dev/null", "0"}, "", 1, "is not the caller's"},
        {{"prepareDevice", disc, me}, "", 1, "not a CD/DVD drive"},
        {{"-simulation", "prepareDevice", disc, me}, "", 1, "not available"},
        // Paths are resolved with the caller's rights, not the gate's.
        {{"prepareDevice", hidden, me}, "", 1, "Permission denied"},
        {{"setScheduler", "1", "RR", "97"}, "", 1, "not one of the caller's"},
        {{"-pam"}, "root\nwrong\n", 1, "access denied"},
    };
    for (const RefusalCase& c : cases) {
        GateRun run = runGate(c.args, c.input, copy, nobody);
        EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args[0] << ": " << run.output;
        EXPECT_EQ(run.output.find("authenticated"), std::string::npos) << run.output;
    }
    struct stat st;
    ASSERT_EQ(stat(disc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);                      // untouched
    EXPECT_EQ(sched_getscheduler(1), initPolicy);  // whatever it was, the refusal kept it
    unlink(hidden.c_str());
    rmdir(rootOnly.c_str());
}

// ---- PAM with a real throwaway user (root only: it creates and deletes the user) ----------

// Runs a system program with input and returns its exit status.
int runProgram(const std::vector<std::string>& args, const std::string& input = "") {
    return runGate(std::vector<std::string>(args.begin() + 1, args.end()), input, args[0]).status;
}

// A system user with a password and the gate's PAM service file, both removed afterwards.
class ThrowawayUser {
public:
    ThrowawayUser() : name("rizpam" + std::to_string(getpid())) {
        if (getuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) return;
        if (access(servicePath, F_OK) != 0) {
            std::ifstream from(std::string(RIZ_SOURCE_DIR) + "/tools/rootgate/pam.d/VORodevUdir");
            std::ofstream to(servicePath);
            to << from.rdbuf();
            installedService = true;
        }
        if (runProgram({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name}) != 0)
            return;
        created = true;
        ready = runProgram({"/usr/sbin/chpasswd"}, name + ":" + password + "\n") == 0;
    }
    ~ThrowawayUser() {
        if (created) runProgram({"/usr/sbin/userdel", name});
        if (installedService) unlink(servicePath);
    }
    static constexpr const char* servicePath = "/etc/pam.d/VORodevUdir";
    const std::string name;
    const std::string password = "Riz-pam-7f3e!";
    bool ready = false;

private:
    bool created = false;
    bool installedService = false;
};

TEST_F(RootGateTest, PamAuthenticatesAThrowawayUser) {
    ThrowawayUser user;
    if (!user.ready) GTEST_SKIP() << "needs root and useradd/chpasswd";
    std::string right = user.name + "\n" + user.password + "\n";
    std::string wrong = user.name + "\nnot-" + user.password + "\n";

    GateRun run = runGate({"-pam"}, right);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(user.name + " authenticated"), std::string::npos) << run.output;
    run = runGate({"-pam"}, wrong);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.find("authenticated"), std::string::npos) << run.output;

    // The installed form: set-user-id root, started by an unprivileged server user.
    std::string copy;
    if (setUserIdCopy(0, copy)) {
        run = runGate({"-pam"}, right, copy, 65534);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("authenticated"), std::string::npos) << run.output;
        run = runGate({"-pam"}, wrong, copy, 65534);
        EXPECT_EQ(run.status, 1) << run.output;
    }

    // And the server's side of the exchange against the real gate.
    TestContext logDir;  // the process runner reads `logDir`
    logDir.settings.set("logDir", dir);
    std::string error;
    try {
        checkPAM(gatePath.c_str(), user.name.c_str(), user.password.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        error = e->getMessage();
    }
    EXPECT_EQ(error, "");
    try {
        checkPAM(gatePath.c_str(), user.name.c_str(), "wrong");
        error = "";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        error = e->getMessage();
    }
    EXPECT_EQ(error, "Could not authenticate with PAM");
}

}  // namespace
