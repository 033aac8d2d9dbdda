// The spool store: session IDs, counting an existing spool, opening new, reopened and replaced
// sessions, the checks that refuse an ID, removal and its accounting, eviction of the least
// recently used inactive session, the image-file share of the limit, the pause for writers
// short of data, writes from an upload's pipe, and listing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <utime.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "net/BufferInputStream.h"
#include "net/SplicePipe.h"
#include "tests/support/StoreTestFixture.h"

using store_test::exists;
using store_test::readFile;
using store_test::thrownText;
using store_test::writeFile;

class StoreTest : public store_test::SpoolFixture {
protected:
    void setMTime(const std::string& id, time_t time) {
        struct utimbuf times = {time, time};
        ASSERT_EQ(utime((spool + "/" + id).c_str(), &times), 0);
    }

    // Stores bytes in a file of session through the store's accounting.
    static std::string upload(Session& session, const char* name, size_t bytes) {
        std::string data(bytes, 'd');
        BufferInputStream stream(data.data(), static_cast<int>(data.size()));
        return thrownText([&] { session.putFile(name, &stream, bytes, -1, 0); });
    }
};

TEST_F(StoreTest, SessionIDsAreOneComponentWithTheFirstDashBetweenOwnerAndName) {
    struct Case {
        std::string owner, name, id;
    };
    const Case cases[] = {
        {"alice", "disc", "alice-disc"},
        {"a/b-c", "x-y/z", "a_b_c-x_y_z"},
        {":unknown", "0007", ":unknown-0007"},
        {"..", "..", "__-.."},
        {"bob", "", "bob-"},
        {std::string(59, 'o'), "name", std::string(59, 'o') + "-name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Store::makeSessionID(c.owner.c_str(), c.name.c_str()).cStr(), c.id) << c.owner;
}

// Past 64 characters the ID is cut and ends in "~" and a hash of the whole owner and name: it
// stays 64 characters, one component, and distinct for pairs that differ beyond the cut.
TEST_F(StoreTest, LongSessionIDsStayDistinct) {
    const std::string longOwner(70, 'o');
    const std::pair<std::string, std::string> pairs[] = {
        {longOwner, "taxes"},           {longOwner, "holidays"},
        {longOwner + "x", "taxes"},     {std::string(60, 'o'), "name"},
        {std::string(60, 'o'), "namf"}, {"owner", std::string(80, 'n')},
        {"owner", std::string(81, 'n')}};
    std::set<std::string> ids;
    for (const auto& pair : pairs) {
        std::string id = Store::makeSessionID(pair.first.c_str(), pair.second.c_str()).cStr();
        EXPECT_EQ(id.size(), 64u) << id;
        EXPECT_EQ(id.find('/'), std::string::npos) << id;
        EXPECT_EQ(id[51], '~') << id;
        EXPECT_EQ(id, Store::makeSessionID(pair.first.c_str(), pair.second.c_str()).cStr());
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), sizeof pairs / sizeof pairs[0]);
    // The name a listing shows for a hashed ID of a short owner names that ID again.
    std::string id = Store::makeSessionID("owner", std::string(80, 'n').c_str()).cStr();
    EXPECT_EQ(Store::makeSessionID("owner", id.substr(6).c_str()).cStr(), id);
}

TEST_F(StoreTest, BuildingCountsOnlyDirectoriesWithAnInfoFile) {
    makeSession("a-one", "sizeInKBytes=10\nfiles=1\ntracks=1\n");
    makeSession("b-two", "sizeInKBytes = 5\n");
    mkdir((spool + "/not-a-session").c_str(), 0700);
    writeFile(spool + "/cdimage0.iso", "");
    Store& s = buildStore();
    EXPECT_EQ(s.getSessionsTotal(), 2);
    EXPECT_EQ(s.getSizeInKBytes(), 15);
    EXPECT_EQ(s.getMaxSizeInKBytes(), 4000 * 1024);

    settings.set("spoolDir", root + "/missing");
    EXPECT_EQ(thrownText([this] { Store broken(config); }), "spoolDir does not exist");
}

TEST_F(StoreTest, NewReopenedAndReplacedSessions) {
    Store& s = buildStore();
    Session& first = open("alice", "disc");
    EXPECT_EQ(upload(first, "f.txt", 3000), "");
    close(first);
    EXPECT_EQ(s.getSessionsTotal(), 1);
    EXPECT_EQ(readFile(spool + "/alice-disc/RIZedezuv.info"),
              "sizeInKBytes=3\nfiles=1\ntracks=1\n");

    // Reopening keeps the contents and marks the session as just used.
    setMTime("alice-disc", 1000);
    Clock::setOffset(0);
    Session& again = open("alice", "disc", false);
    EXPECT_EQ(again.getFiles(), 1);
    EXPECT_EQ(again.getTracks(), 1);
    EXPECT_EQ(again.getTotal(), 3 * 1024);
    struct stat info;
    ASSERT_EQ(stat((spool + "/alice-disc").c_str(), &info), 0);
    EXPECT_GT(info.st_mtime, 1000);
    close(again);

    // Replacing starts empty and counts the session once.
    Session& fresh = open("alice", "disc", true);
    EXPECT_EQ(fresh.getFiles(), 0);
    EXPECT_FALSE(exists(spool + "/alice-disc/track001"));
    EXPECT_EQ(s.getSessionsTotal(), 1);
    EXPECT_EQ(s.getSizeInKBytes(), 0);
    EXPECT_EQ(s.getOpenSessions(), 1);
    close(fresh);
    EXPECT_EQ(s.getOpenSessions(), 0);
}

TEST_F(StoreTest, RefusedIDsAndRemovals) {
    Store& s = buildStore();
    Session& open1 = open("alice", "disc");
    EXPECT_EQ(thrownText([&] { open("alice", "disc"); }), "The session ID is already active.");
    EXPECT_EQ(thrownText([&] { s.removeSession("alice-disc"); }),
              "Cannot remove an active session.");
    writeFile(spool + "/bob-file", "plain file");
    EXPECT_EQ(thrownText([&] { open("bob", "file"); }), "Cannot get session directory.");
    // A refused request leaves no trace: the slots are all free for others.
    EXPECT_EQ(s.getOpenSessions(), 1);
    close(open1);
    EXPECT_EQ(thrownText([&] { s.removeSession("alice-disc"); }), "");
    EXPECT_FALSE(exists(spool + "/alice-disc"));
    EXPECT_TRUE(exists(spool + "/bob-file")) << "a non-session is never deleted";
    EXPECT_EQ(s.getSessionsTotal(), 0);
}

TEST_F(StoreTest, RemovingASessionThatClaimsMoreThanCountedStopsAtZero) {
    makeSession("a-small", "sizeInKBytes=1\n");
    Store& s = buildStore();
    writeFile(spool + "/a-small/RIZedezuv.info", "sizeInKBytes=500\n");
    s.removeSession("a-small");
    EXPECT_EQ(s.getSizeInKBytes(), 0);
    EXPECT_FALSE(exists(spool + "/a-small"));
}

TEST_F(StoreTest, EvictionTakesTheOldestInactiveSessionAndNeverAnOpenOne) {
    settings.set("maxMBytesInSpoolDir", 1);
    makeSession("a-oldest", "sizeInKBytes=300\n");
    makeSession("a-middle", "sizeInKBytes=300\n");
    setMTime("a-oldest", 1000);
    setMTime("a-middle", 2000);
    buildStore();
    Session& active = open("b", "active");
    setMTime("b-active", 10);  // older than all, but open

    EXPECT_EQ(upload(active, "x", 500 * 1024), "");
    EXPECT_FALSE(exists(spool + "/a-oldest"));
    EXPECT_TRUE(exists(spool + "/a-middle"));
    EXPECT_EQ(upload(active, "y", 300 * 1024), "");
    EXPECT_FALSE(exists(spool + "/a-middle"));
    EXPECT_EQ(upload(active, "z", 300 * 1024), "out of disk space");
    EXPECT_TRUE(exists(spool + "/b-active/track001/y"));
}

TEST_F(StoreTest, ImageFilesOnTheSpoolDeviceTakeTheirShareOfTheLimit) {
    struct Case {
        const char* what;
        std::string imageFile;
        bool readOnly;
        long long expectedKB;
    };
    settings.set("maxMBytesPerSession", 700);
    const Case cases[] = {
        {"same device", spool + "/cdimage0.iso", false, (4000 - 700) * 1024LL},
        {"read-only drive", spool + "/cdimage0.iso", true, 4000 * 1024LL},
        {"other device", "/dev/shm/riz-store-image.iso", false, 4000 * 1024LL},
    };
    struct stat shm, tmp;
    bool otherDevice =
        stat("/dev/shm", &shm) == 0 && stat(spool.c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev;
    for (const Case& c : cases) {
        if (!otherDevice && c.imageFile.rfind("/dev/shm", 0) == 0) continue;
        WriterRecord writer;
        writer.imageFile = c.imageFile.c_str();
        writer.CD = c.readOnly ? 24 : 0;
        writer.CD_R = c.readOnly ? 0 : 16;
        settings.set("imageOnTheFly", false).field(config.writerCount, 1);
        settings.field(config.writers[0], writer);
        Store& s = buildStore();
        EXPECT_EQ(s.getMaxSizeInKBytes(), c.expectedKB) << c.what;
        EXPECT_TRUE(exists(c.imageFile)) << c.what;
        store.reset();
        unlink(c.imageFile.c_str());
    }
}

TEST_F(StoreTest, FreeSpaceKeepsTheReserveAndAGrownImageUsesUpItsOwnShare) {
    // The reserve is set 400 MB below what the file system has free; a writer's image file on
    // the same device asks for 800 MB more until the image itself has grown to that size.
    struct statfs fs;
    ASSERT_EQ(statfs(spool.c_str(), &fs), 0);
    long long freeMB = static_cast<long long>(fs.f_bavail) * fs.f_bsize / 1048576;
    if (freeMB < 2000) GTEST_SKIP() << "needs some free space";
    std::string image = spool + "/cdimage0.iso";
    WriterRecord writer;
    writer.imageFile = image.c_str();
    writer.CD_R = 16;
    settings.set("reservedMBytes", static_cast<int>(freeMB - 400)).set("imageOnTheFly", false);
    settings.field(config.writerCount, 1).field(config.writers[0], writer);
    makeSession("a-inactive", "sizeInKBytes=1\n");
    buildStore();
    Session& active = open("b", "active");

    EXPECT_EQ(upload(active, "x", 10), "out of disk space");
    EXPECT_FALSE(exists(spool + "/a-inactive")) << "evicted on the way";

    // A sparse image of the full size takes no space but uses up its reserve.
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 800LL * 1048576), 0);
    ::close(fd);
    EXPECT_EQ(upload(active, "y", 10), "");
}

TEST_F(StoreTest, WriteErrorsGetTheirTextsAndAFullDiskEvictsUntilNothingIsLeft) {
    makeSession("a-first", "sizeInKBytes=1\n");
    makeSession("a-second", "sizeInKBytes=1\n");
    Store& s = buildStore();
    EXPECT_EQ(thrownText([&] { s.writeData("x", 1, 9999); }), "bad file descriptor");

    // Files beyond the process's size limit: EFBIG (the signal that comes with it ignored).
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int fd = ::open((spool + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string data(2048, 'b');
    std::string text = thrownText([&] { s.writeData(data.data(), 2048, fd); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ::close(fd);
    EXPECT_EQ(text, "file to big");

    // A device that is always full: every inactive session goes, then the write gives up.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(thrownText([&] { s.writeData("x", 1, full); }), "out of disk space");
    ::close(full);
    EXPECT_FALSE(exists(spool + "/a-first"));
    EXPECT_FALSE(exists(spool + "/a-second"));
    EXPECT_EQ(s.getSessionsTotal(), 0);
    // The KB of failed writes stay counted.
    EXPECT_EQ(s.getSizeInKBytes(), 1 + 2 + 1);
}

TEST_F(StoreTest, RemovingATreeRemovesLinksButNeverWhatTheyPointTo) {
    std::string outside = root + "/outside";
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/keep", "keep");
    makeSession("a-linked", "sizeInKBytes=1\n");
    std::string track = spool + "/a-linked/track001";
    mkdir(track.c_str(), 0700);
    mkdir((track + "/sub").c_str(), 0700);
    writeFile(track + "/sub/file", "x");
    ASSERT_EQ(symlink(outside.c_str(), (track + "/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (track + "/filelink").c_str()), 0);
    Store& s = buildStore();
    s.removeSession("a-linked");
    EXPECT_FALSE(exists(spool + "/a-linked"));
    EXPECT_EQ(readFile(outside + "/keep"), "keep");
}

namespace {
std::atomic<int> probeCalls{0};
// Short of data for the first three looks.
bool shortThreeTimes() {
    return ++probeCalls <= 3;
}
}  // namespace

TEST_F(StoreTest, WritesWaitWhileAWriterIsShortOfData) {
    buildStore();
    Session& session = open("a", "b");
    probeCalls = 0;
    Store::setWriterProbe(shortThreeTimes);
    EXPECT_EQ(upload(session, "f", 100), "");
    EXPECT_EQ(probeCalls.load(), 4) << "three pauses, then the write";
    EXPECT_EQ(readFile(spool + "/a-b/track001/f"), std::string(100, 'd'));
}

TEST_F(StoreTest, ListingAndInfoOfAnOwnersSessions) {
    makeSession("alice-one", "files=2\ntracks=1\nsizeInKBytes=7\n");
    makeSession("alice-two", "");
    makeSession("alicex-three", "");
    mkdir((spool + "/alice-plain").c_str(), 0700);
    Store& s = buildStore();
    std::vector<std::string> names;
    for (const String& name : s.listSessions("alice", 100)) names.push_back(name.cStr());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "plain", "two"}));
    EXPECT_EQ(s.listSessions("alice", 2).size(), 2u);

    SessionCounts one = s.getSessionInfo("alice", "one");
    EXPECT_EQ(one.files, 2);
    EXPECT_EQ(one.tracks, 1);
    EXPECT_EQ(one.sizeInKBytes, 7);
    SessionCounts none = s.getSessionInfo("alice", "missing");
    EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);
    EXPECT_EQ(thrownText([&] { s.getSessionInfo("alice", "plain"); }),
              "internal error: Cannot read sessionInfo.");
}

// Bytes an upload moved from its socket into a pipe reach the file exactly, also a file that
// takes no splice (opened for appending), and a write that fails leaves none of them in the
// pipe for the next upload.
TEST_F(StoreTest, BytesFromAPipeLandExactlyAndAFailedWriteLeavesNoneBehind) {
    Store& s = buildStore();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::unique_ptr<SplicePipe> pipe = SplicePipe::open(262144);
    ASSERT_TRUE(pipe);
    char spare[65536];
    // Puts bytes into the pipe as an upload does: through the socket.
    auto fill = [&](const std::string& bytes) {
        ASSERT_EQ(::write(ends[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(pipe->takeFrom(ends[1], bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    struct Case {
        const char* name;
        int flags;
        const char* failure;  // "" when the bytes must land
    } cases[] = {
        {"plain", O_WRONLY | O_CREAT | O_TRUNC, ""},
        {"appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, ""},
        {"read-only", O_RDONLY | O_CREAT, "bad file descriptor"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = spool + "/" + c.name;
        int fd = ::open(path.c_str(), c.flags | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string bytes(40000 + round * 777, static_cast<char>('a' + round));
        ++round;
        fill(bytes);
        EXPECT_EQ(
            thrownText([&] { s.writeFromPipe(*pipe, static_cast<int>(bytes.size()), fd, spare); }),
            c.failure);
        ::close(fd);
        if (*c.failure == '\0') {
            EXPECT_EQ(readFile(path), bytes);
        }
    }
    // After the failed write the pipe holds only the next upload's bytes.
    std::string next(5000, 'n');
    fill(next);
    int fd = ::open((spool + "/next").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    s.writeFromPipe(*pipe, static_cast<int>(next.size()), fd, spare);
    ::close(fd);
    EXPECT_EQ(readFile(spool + "/next"), next);
    ::close(ends[0]);
    ::close(ends[1]);
}
