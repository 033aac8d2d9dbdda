// End to end: the file systems the server writes its records to fail under it. A log directory
// on a read-only mount must fail the reload's checks (the daemon then refuses clients with its
// configuration error) however its permission bits look; a spool that runs out of room just
// when a session's info file is rewritten must make the upload fail with a clear error, leave
// disk and counts in step, and let the client store the file once there is room again. The
// mounts need root; without it the tests report themselves skipped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

std::string putFileWaitingLonger(Client& client, const std::string& name,
                                 const std::string& bytes) {
    return riz_test::putFile(client, name, bytes, 30000);
}

// A tmpfs over a directory for the life of the object (unmounted lazily if still busy).
class TmpfsMount {
public:
    ~TmpfsMount() {
        if (mounted && ::umount2(dir.c_str(), 0) != 0) ::umount2(dir.c_str(), MNT_DETACH);
    }
    // Empty on success, else why it failed.
    std::string mount(const std::string& where, const std::string& options, unsigned long flags) {
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | flags,
                    options.c_str()) != 0)
            return std::strerror(errno);
        dir = where;
        mounted = true;
        return "";
    }

private:
    std::string dir;
    bool mounted = false;
};

class StorageFaultsTest : public DaemonTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting small file systems needs root";
    }
    TmpfsMount mounted;  // destroyed before the harness removes its tree
};

TEST_F(StorageFaultsTest, ALogDirectoryOnAReadOnlyMountFailsTheReload) {
    // Mode 0777 on the mount: every permission bit says "writable".
    std::string failed = mounted.mount(harness.logDir, "size=1m,mode=0777", MS_RDONLY);
    if (!failed.empty()) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << failed;
    harness.addConfigLine("simulation = on");
    ASSERT_TRUE(harness.start({"--stdout"})) << harness.lastError();
    std::vector<std::string> greeting;
    EXPECT_FALSE(harness.openCommandConnection(&greeting));
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back().rfind("ERR Server Configuration Error - see http://", 0), 0u)
        << riz_test::joinLines(greeting);
    EXPECT_NE(harness.readFile("daemon.out")
                  .find("reload(): logDir " + harness.logDir +
                        " cannot be written: Read-only file system"),
              std::string::npos)
        << harness.readFile("daemon.out");
}

TEST_F(StorageFaultsTest, AFullSpoolAtTheInfoFileRewriteFailsTheUploadAndLosesNothing) {
    // A spool with few inodes: once the test has taken every free one but the one the upload
    // needs (the upload file; its track exists), nothing is left for a new info file. The
    // counts are rewritten in place, so the upload is stored and counted all the same; the next
    // one, for which no inode is left at all, is refused, and disk and counts stay in step.
    std::string failed = mounted.mount(harness.spoolDir, "size=4m,nr_inodes=64,mode=0700", 0);
    if (!failed.empty()) GTEST_SKIP() << "cannot mount a tmpfs for the spool: " << failed;
    harness.writeAccount("anna", "secret");
    harness.addConfigLine("reservedMBytes = 0");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setProtocol 4"), okLine);
    ASSERT_EQ(finalOf(client->command("login anna secret")).rfind("OK", 0), 0u);
    ASSERT_EQ(client->command("newSession full"), okLine);
    ASSERT_EQ(putFileWaitingLonger(*client, "first.txt", "first"), "OK file stored");

    // Take every free inode, then give back the one the next upload needs.
    std::string filler = harness.spoolDir + "/filler";
    ASSERT_EQ(mkdir(filler.c_str(), 0700), 0);
    int taken = 0;
    for (;; taken++) {
        std::string name = filler + "/" + std::to_string(taken);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        ::close(fd);
    }
    ASSERT_GE(taken, 1);
    unlink((filler + "/" + std::to_string(--taken)).c_str());

    auto counts = [&] { return harness.readFile("spool/anna-full/RIZedezuv.info"); };
    EXPECT_EQ(putFileWaitingLonger(*client, "second.txt", "second"), "OK file stored")
        << harness.readLog();
    EXPECT_EQ(harness.readFile("spool/anna-full/track001/second.txt"), "second");
    EXPECT_EQ(counts().rfind("sizeInKBytes=2\nfiles=2\ntracks=1\n", 0), 0u) << counts();
    EXPECT_EQ(putFileWaitingLonger(*client, "third.txt", "third"), "ERR cannot open file")
        << harness.readLog();
    EXPECT_FALSE(harness.fileExists("spool/anna-full/track001/third.txt"));
    EXPECT_EQ(counts().rfind("sizeInKBytes=2\nfiles=2\ntracks=1\n", 0), 0u) << counts();
    EXPECT_EQ(client->command("noop"), okLine);

    // Room again: the same connection stores the file, and the counts follow.
    while (taken > 0) unlink((filler + "/" + std::to_string(--taken)).c_str());
    EXPECT_EQ(putFileWaitingLonger(*client, "third.txt", "third"), "OK file stored");
    EXPECT_EQ(counts().rfind("sizeInKBytes=3\nfiles=3\ntracks=1\n", 0), 0u) << counts();
    EXPECT_EQ(client->command("closeSession"), okLine);
    EXPECT_EQ(client->command("getSessionInfo full"),
              (std::vector<std::string>{"HINT files 3", "HINT tracks 1", "OK "}));
}

}  // namespace
