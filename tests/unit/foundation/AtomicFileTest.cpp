// Atomic whole-file replacement: contents, mode and owner carried over, links followed, and
// nothing left behind when it fails.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/AtomicFile.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Runs AtomicFile against real files below the root and etc directories and looks at the outcome
// through the file system. Each test prepares a target, replaces it, then compares contents, mode,
// owner or link type. Listing etc afterwards shows whether a temporary file stayed beside the
// target. The calls that return a result give 0 or an errno value, while replaceOrThrow reports
// the same kind of failure as a message.
class AtomicFileTest : public ConfigFixture {
protected:
    std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        if (!d) return names;
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    struct stat statOf(const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(AtomicFileTest, ReplacesContentsKeepingModeAndOwner) {
    std::string path = etc + "/file";
    writeFile(path, "old contents that are longer");
    chmod(path.c_str(), 0640);
    // Giving a file to another owner needs root, so ownership is set and compared only then; the
    // other checks run for every user.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
    }

    ASSERT_EQ(AtomicFile::replace(path.c_str(), "new", 3), 0);
    EXPECT_EQ(readFile(path), "new");
    struct stat st = statOf(path);
    // The mask drops the file type bits of st_mode and leaves the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(entries(etc), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, NewFileGetsTheGivenModeAndReplaceWithForcesIt) {
    std::string path = etc + "/fresh";
    ASSERT_EQ(AtomicFile::replace(path.c_str(), "x\n", 2, 0604), 0);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0604u);
    // The file now exists with mode 0604, which a plain replace would carry over as in the test
    // above; ending at 0600 shows that the given mode wins.
    ASSERT_EQ(AtomicFile::replaceWith(path.c_str(), "y\n", 2, 0600, static_cast<uid_t>(-1),
                                      static_cast<gid_t>(-1)),
              0);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(path), "y\n");
}

TEST_F(AtomicFileTest, ALinkedTargetIsReplacedBehindTheLink) {
    std::string real = root + "/real";
    std::string link = etc + "/link";
    writeFile(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(AtomicFile::replace(link.c_str(), "new", 3), 0);
    struct stat st;
    // lstat examines the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "new");
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
    EXPECT_EQ(AtomicFile::replace((root + "/no/such/dir/file").c_str(), "x", 1), ENOENT);
    std::string dir = etc + "/adir";
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(AtomicFile::replace(dir.c_str(), "x", 1), EISDIR);
    // The directory is still there and is the sole entry, so the refused call left no temporary
    // file next to it.
    EXPECT_EQ(entries(etc), std::vector<std::string>{"adir"});
    EXPECT_EQ(thrownText([&] { AtomicFile::replaceOrThrow((root + "/no/file").c_str(), "x", 1); }),
              "Cannot write " + root + "/no/file: No such file or directory");
}

}  // namespace
