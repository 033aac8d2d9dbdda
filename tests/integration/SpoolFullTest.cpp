// End to end: the spool's file system fills up. The test mounts a tmpfs of 8 MiB as the
// daemon's spool directory (it needs root; without root or when the mount fails it is
// skipped), fills it with closed sessions and an open one of another client, and uploads into
// a third client's session until the space runs short. The closed sessions must go in the order
// of their last use (least recent first), the open sessions never; an upload that cannot fit
// even after every closed session is gone must end with "out of disk space" while the
// connection, the other sessions and the other clients go on; the cut-off file must be gone and
// counted nowhere (neither in the session nor in the store's total), and once the client frees
// space an upload of that size succeeds. Run twice: with a free-space reserve (the space check
// before every chunk evicts) and without one (the write itself fails with ENOSPC, and the
// store evicts and retries).
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;

namespace {

const std::vector<std::string> okLine = {"OK "};
const long long KB = 1024;
const long long MB = 1024 * KB;

std::string putFile(Client& client, const std::string& name, long long size) {
    std::string command = "putFile " + name + " " + std::to_string(size) + " 644 1200000000\n";
    if (!client.sendRaw(command + std::string(static_cast<size_t>(size), 'f')))
        return "send failed";
    return finalOf(client.readUntilFinal(60000));
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A tmpfs mounted over a directory for the life of the object: unmounted again however the
// test ends (lazily when the daemon still holds something in it).
class SmallFileSystem {
public:
    ~SmallFileSystem() {
        if (mounted && ::umount2(dir.c_str(), 0) != 0) ::umount2(dir.c_str(), MNT_DETACH);
    }
    // Empty on success, else why it failed.
    std::string mount(const std::string& where, long long bytes) {
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::strerror(errno);
        dir = where;
        mounted = true;
        return "";
    }
    long long freeBytes() const {
        struct statfs fs;
        if (::statfs(dir.c_str(), &fs) != 0) return -1;
        return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize);
    }

private:
    std::string dir;
    bool mounted = false;
};

struct Case {
    const char* name;
    int reservedMBytes;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace

class SpoolFullTest : public DaemonTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small spool file system needs root";
        std::string failed = spool.mount(harness.spoolDir, 8 * MB);
        if (!failed.empty()) GTEST_SKIP() << "cannot mount a tmpfs for the spool: " << failed;
        harness.writeAccount("anna", "secret");
        harness.addConfigLine("reservedMBytes = " + std::to_string(GetParam().reservedMBytes));
        ASSERT_TRUE(harness.start()) << harness.lastError();
    }

    std::unique_ptr<Client> login() {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4") != okLine) return nullptr;
        if (finalOf(client->command("login anna secret")).rfind("OK", 0) != 0) return nullptr;
        return client;
    }

    std::string sessionDir(const std::string& name) const {
        return harness.spoolDir + "/anna-" + name;
    }
    bool hasSession(const std::string& name) const { return exists(sessionDir(name)); }
    void setLastUse(const std::string& name, time_t when) {
        struct utimbuf times = {when, when};
        ASSERT_EQ(::utime(sessionDir(name).c_str(), &times), 0) << name;
    }

    SmallFileSystem spool;  // destroyed before the harness removes its tree
};

TEST_P(SpoolFullTest, EvictsLeastRecentlyUsedClosedSessionsThenRefusesWhatCannotFit) {
    // Three closed sessions of 1 MiB. Their last uses: "old" long ago, then "middle", then
    // "recent"; reopening "old" makes it the most recently used, so the order of eviction must
    // be middle, recent, old.
    auto owner = login();
    ASSERT_TRUE(owner);
    for (const char* name : {"old", "middle", "recent"}) {
        ASSERT_EQ(owner->command(std::string("newSession ") + name), okLine) << name;
        ASSERT_EQ(putFile(*owner, "one.bin", MB), "OK file stored") << name;
        ASSERT_EQ(owner->command("closeSession"), okLine);
    }
    setLastUse("old", 1000);
    setLastUse("middle", 2000);
    setLastUse("recent", 3000);
    ASSERT_EQ(owner->command("openSession old"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    ASSERT_EQ(owner->command("closeSession"), okLine);

    // Another client keeps a session open all the time (608 KB: the sizes below then stay
    // half a chunk away from every limit, whatever the file system's own overhead).
    auto bystander = login();
    ASSERT_TRUE(bystander);
    ASSERT_EQ(bystander->command("newSession open"), okLine);
    ASSERT_EQ(putFile(*bystander, "kept.bin", 608 * KB), "OK file stored");

    auto uploader = login();
    ASSERT_TRUE(uploader);
    ASSERT_EQ(uploader->command("newSession big"), okLine);
    long long freeAtStart = spool.freeBytes();

    struct Step {
        const char* file;
        long long size;
        const char* reply;
        std::vector<std::string> left;  // the closed sessions still there afterwards
    };
    const std::vector<Step> steps = {
        {"first.bin", 3 * MB, "OK file stored", {"old", "middle", "recent"}},
        {"second.bin", 1536 * KB, "OK file stored", {"old", "recent"}},
        {"third.bin", MB, "OK file stored", {"old"}},
        {"toobig.bin", 4 * MB, "ERR out of disk space", {}},
    };
    long long freeBeforeFailure = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.file);
        freeBeforeFailure = spool.freeBytes();
        EXPECT_EQ(putFile(*uploader, step.file, step.size), step.reply) << harness.readLog();
        for (const char* name : {"old", "middle", "recent"}) {
            bool kept = false;
            for (const std::string& left : step.left) kept = kept || left == name;
            EXPECT_EQ(hasSession(name), kept) << name;
        }
        EXPECT_TRUE(exists(sessionDir("open") + "/track001/kept.bin")) << "an open session";
    }
    long long freeAfterFailure = spool.freeBytes();

    // The connection goes on; the cut-off file is gone and counted nowhere.
    EXPECT_EQ(uploader->command("noop"), okLine);
    EXPECT_FALSE(exists(sessionDir("big") + "/.upload"));
    EXPECT_FALSE(exists(sessionDir("big") + "/track001/toobig.bin"));
    EXPECT_EQ(owner->command("getSessionInfo big"),
              (std::vector<std::string>{"HINT files 3", "HINT tracks 1", "OK "}));
    EXPECT_GT(freeAfterFailure, freeBeforeFailure) << "the cut-off file's space came back";
    // The other clients go on.
    EXPECT_EQ(putFile(*bystander, "more.txt", 100), "OK file stored");
    EXPECT_EQ(owner->command("noop"), okLine);
    auto newcomer = harness.openCommandConnection();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->command("noop"), okLine);

    // Once the client frees space, an upload of that size fits.
    EXPECT_EQ(putFile(*uploader, "again.bin", 3 * MB), "ERR out of disk space");
    EXPECT_EQ(uploader->command("remove first.bin"), (std::vector<std::string>{"OK file removed"}));
    EXPECT_EQ(putFile(*uploader, "again.bin", 3 * MB), "OK file stored");
    EXPECT_EQ(uploader->command("noop"), okLine);

    // The store's total holds exactly what the sessions hold: replacing "big" subtracts what
    // its info file counts and must leave the open session's 608 KB + 1 KB, nothing of the
    // refused uploads.
    EXPECT_EQ(uploader->command("newSession big"), okLine);
    EXPECT_TRUE(harness.waitForLog("Store: 1 sessions, 609 KB")) << harness.readLog();

    riz_test::reportFigures(
        std::string("spool full (") + GetParam().name + "): 8 MiB tmpfs, " +
        std::to_string(freeAtStart / KB) + " KB free before the uploads; the 3 closed " +
        "sessions evicted in the order of their last use, the open ones kept; a 4 MiB " +
        "upload refused with \"out of disk space\" (free " +
        std::to_string(freeBeforeFailure / KB) + " KB before it, " +
        std::to_string(freeAfterFailure / KB) + " KB after it); store total back at the " +
        "sessions' 609 KB");
}

// An upload cut off by the full disk leaves none of its bytes behind for the next one: the
// bytes already taken from the socket but not yet written go with it.
TEST_P(SpoolFullTest, TheUploadAfterACutOffOneHoldsExactlyItsOwnBytes) {
    auto uploader = login();
    ASSERT_TRUE(uploader);
    ASSERT_EQ(uploader->command("newSession cut"), okLine);
    ASSERT_EQ(putFile(*uploader, "toobig.bin", 12 * MB), "ERR out of disk space");

    std::string bytes(700 * KB, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 23);
    ASSERT_TRUE(uploader->sendRaw("putFile next.bin " + std::to_string(bytes.size()) +
                                  " 644 1200000000\n" + bytes));
    ASSERT_EQ(finalOf(uploader->readUntilFinal(60000)), "OK file stored") << harness.readLog();
    // The cut-off upload may have ended its data track: the file is wherever it landed.
    std::string where =
        harness.runProgram("/usr/bin/find", {sessionDir("cut"), "-name", "next.bin"}).out;
    if (!where.empty() && where.back() == '\n') where.pop_back();
    ASSERT_FALSE(where.empty());
    EXPECT_TRUE(contentOf(where) == bytes) << "the stored file differs from the bytes sent";
    EXPECT_EQ(uploader->command("noop"), okLine);
}

INSTANTIATE_TEST_SUITE_P(Reserve, SpoolFullTest,
                         ::testing::Values(Case{"a reserve of 1 MiB", 1},
                                           Case{"no reserve, ENOSPC", 0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.reservedMBytes ? std::string("SpaceCheck")
                                                              : std::string("WriteFailure");
                         });
