// End-to-end tests of sessions and uploads through the real daemon: a nested upload with modes
// and times on disk, uploads in pieces, the session size limit, names that try to leave the
// session, the session slot wait, eviction, listing, reopening and a client that vanishes in
// the middle of an upload.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

const std::vector<std::string> okLine = {"OK "};

// The final reply of an upload command followed by its bytes.
std::string upload(Client& client, const std::string& command, const std::string& bytes) {
    if (!client.sendRaw(command + "\n" + bytes)) return "send failed";
    std::vector<std::string> lines = client.readUntilFinal();
    return lines.empty() ? "no reply" : lines.back();
}

std::string putFile(Client& client, const std::string& name, const std::string& bytes,
                    const std::string& mode = "644", const std::string& time = "1000000000") {
    return upload(client,
                  "putFile " + name + " " + std::to_string(bytes.size()) + " " + mode + " " + time,
                  bytes);
}

}  // namespace

class UploadTest : public DaemonTest {
protected:
    // A configuration whose reload checks pass (simulated drives), and alice's account.
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        ASSERT_TRUE(harness.simulateDrives());
        harness.writeAccount("alice", "secret");
    }

    // A logged-in connection of alice.
    std::unique_ptr<Client> alice() {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        // Protocol versions 1 and 2 cannot log in.
        if (client->command("setProtocol 4") != okLine) return nullptr;
        std::vector<std::string> reply = client->command("login alice secret");
        if (reply.empty() || reply.back().rfind("OK", 0) != 0) return nullptr;
        return client;
    }

    std::string spool(const std::string& relative) { return harness.spoolDir + "/" + relative; }

    void setLastUse(const std::string& id, time_t time) {
        struct utimbuf times = {time, time};
        ASSERT_EQ(utime(spool(id).c_str(), &times), 0);
    }

    static bool exists(const std::string& path) {
        struct stat info;
        return lstat(path.c_str(), &info) == 0;
    }
};

TEST_F(UploadTest, NestedTreeLandsInTheFirstDataTrackWithModesAndTimes) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = alice();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession disc"), okLine);
    EXPECT_EQ(client->command("mkdir docs/empty 755 1100000000"),
              std::vector<std::string>{"OK directory created"});
    EXPECT_EQ(putFile(*client, "docs/a/b/c.txt", "hello", "640", "1200000000"), "OK file stored");
    EXPECT_EQ(putFile(*client, "top.bin", std::string(1, '\0')), "OK file stored");
    ASSERT_EQ(client->command("closeSession"), okLine);

    std::string track = spool("alice-disc/track001");
    EXPECT_EQ(harness.readFile("spool/alice-disc/track001/docs/a/b/c.txt"), "hello");
    struct stat info;
    ASSERT_EQ(stat((track + "/docs/a/b/c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtime, 1200000000);
    ASSERT_EQ(stat((track + "/docs/a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "directories are private, whatever was asked";
    ASSERT_EQ(stat((track + "/docs/empty").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mtime, 1100000000);
    // Two files of 5 and 1 bytes count one KB each.
    EXPECT_EQ(harness.readFile("spool/alice-disc/RIZedezuv.info"),
              "sizeInKBytes=2\nfiles=2\ntracks=1\n");
}

TEST_F(UploadTest, FileSentInPiecesAndReopenedSessionKeepsItsCounts) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = alice();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession pieces"), okLine);
    EXPECT_EQ(client->command("putFileStart big.dat"), std::vector<std::string>{"OK file created"});
    std::string expected;
    for (int i = 0; i < 3; i++) {
        std::string piece(3000 + i, static_cast<char>('a' + i));
        expected += piece;
        EXPECT_EQ(upload(*client, "putFileContinue " + std::to_string(piece.size()), piece),
                  "OK file continued");
    }
    EXPECT_EQ(client->command("putFileEnd 600 1300000000"),
              std::vector<std::string>{"OK file closed"});
    EXPECT_TRUE(harness.readFile("spool/alice-pieces/track001/big.dat") == expected);
    ASSERT_EQ(client->command("closeSession"), okLine);

    auto other = alice();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->command("getSessionInfo pieces"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    EXPECT_EQ(other->command("openSession pieces"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    // A reopened session goes on with a new track; the old one stays.
    EXPECT_EQ(putFile(*other, "more.txt", "x"), "OK file stored");
    EXPECT_TRUE(exists(spool("alice-pieces/track002/more.txt")));
    EXPECT_TRUE(exists(spool("alice-pieces/track001/big.dat")));
    std::vector<std::string> listed = other->command("listSessions");
    EXPECT_TRUE(riz_test::anyLineContains(listed, "HINT pieces")) << riz_test::joinLines(listed);
    EXPECT_EQ(listed.back(), "OK ");
}

TEST_F(UploadTest, FileTrickledInSmallWritesLandsWholeAndCountsItsSizeOnce) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = alice();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession trickle"), okLine);
    // More than two of the server's chunks, sent in small writes with pauses, so the server
    // takes each as it comes: the file must still be whole and its size counted once per KB,
    // not rounded up again for every piece that arrived on its own.
    std::string bytes;
    for (int i = 0; i < 700000; i++) bytes += static_cast<char>((i * 7 + i / 4096) & 0xFF);
    ASSERT_TRUE(client->sendRaw("putFile slow.bin 700000 644 1000000000\n"));
    for (size_t at = 0; at < bytes.size(); at += 7000) {
        ASSERT_TRUE(client->sendRaw(bytes.substr(at, 7000)));
        if (at % 70000 == 0) usleep(20000);
    }
    std::vector<std::string> reply = client->readUntilFinal();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "OK file stored");
    EXPECT_TRUE(harness.readFile("spool/alice-trickle/track001/slow.bin") == bytes);
    ASSERT_EQ(client->command("closeSession"), okLine);
    EXPECT_EQ(harness.readFile("spool/alice-trickle/RIZedezuv.info"),
              "sizeInKBytes=684\nfiles=1\ntracks=1\n");
}

TEST_F(UploadTest, RefusedUploadsConsumeTheirBytesSoTheNextCommandIsRead) {
    harness.addConfigLine("maxMBytesPerSession = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    // Without a session the bytes are skipped too.
    EXPECT_EQ(putFile(*client, "early.txt", "noop\nnoop\n"), "ERR no open session");
    ASSERT_EQ(client->command("newSession"), okLine);
    std::string tooBig(1025 * 1024, 'z');
    EXPECT_EQ(putFile(*client, "big.bin", tooBig), "ERR session too big");
    EXPECT_EQ(upload(*client, "putTrack data 6", "noop\n\n"), "OK file stored");
    EXPECT_EQ(upload(*client, "putFileContinue 5", "noop\n"), "ERR no open file");
    EXPECT_EQ(client->command("noop"), okLine);
}

TEST_F(UploadTest, NamesThatLeaveTheSessionOrPassALinkChangeNothing) {
    harness.writeFile("export/shared/readme.txt", "original");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession"), okLine);

    EXPECT_EQ(putFile(*client, "../../export/shared/readme.txt", "evil"),
              "ERR file name contains /../");
    EXPECT_EQ(client->command("mkdir a/../../x 755 0"),
              std::vector<std::string>{"ERR file name contains /../"});
    EXPECT_EQ(client->command("linkFile ../etc/passwd x"),
              std::vector<std::string>{"ERR file name contains /../"});

    EXPECT_EQ(client->command("linkFile shared docs"), std::vector<std::string>{"OK file linked"});
    EXPECT_EQ(putFile(*client, "docs/readme.txt", "evil"), "ERR file name contains link");
    EXPECT_EQ(putFile(*client, "docs", "evil"), "ERR file name contains link");
    EXPECT_EQ(client->command("remove docs/readme.txt"),
              std::vector<std::string>{"ERR file name contains link"});
    EXPECT_EQ(client->command("mkdir docs/sub 755 0"),
              std::vector<std::string>{"ERR file name contains link"});

    // A track linked to a directory is no place for uploads: they go into a new track.
    EXPECT_EQ(client->command("linkTrack shared data"),
              std::vector<std::string>{"OK track linked"});
    EXPECT_EQ(putFile(*client, "readme.txt", "evil"), "OK file stored");
    EXPECT_EQ(upload(*client, "putTrack continue 4", "evil"), "ERR cannot store track");
    EXPECT_EQ(client->command("noop"), okLine);

    EXPECT_EQ(harness.readFile("export/shared/readme.txt"), "original");
    EXPECT_FALSE(exists(harness.exportDir + "/shared/sub"));
    EXPECT_FALSE(exists(harness.root + "/x"));
}

TEST_F(UploadTest, SecondClientWaitsWithItsRankUntilTheFirstClosesItsSession) {
    harness.addConfigLine("maxOpenSessions = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto first = harness.openCommandConnection();
    auto second = harness.openCommandConnection();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->command("newSession"), okLine);

    ASSERT_TRUE(second->sendLine("newSession"));
    std::string line;
    ASSERT_TRUE(second->readLine(line));
    EXPECT_EQ(line, "HINT rank 1");

    EXPECT_EQ(first->command("closeSession"), okLine);
    // While it waits it also hears the writers' states; its turn ends with the final reply.
    std::vector<std::string> waited = second->readUntilFinal();
    ASSERT_FALSE(waited.empty());
    EXPECT_EQ(waited.back(), "OK ") << riz_test::joinLines(waited);
    EXPECT_EQ(putFile(*second, "f", "data"), "OK file stored");
    // The first client now waits behind the second.
    ASSERT_TRUE(first->sendLine("newSession"));
    ASSERT_TRUE(first->readLine(line));
    EXPECT_EQ(line, "HINT rank 1");
    ASSERT_TRUE(first->sendLine("cancel"));
    std::vector<std::string> cancelled = first->readUntilFinal();
    ASSERT_GE(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[cancelled.size() - 2], "300 cancelled") << riz_test::joinLines(cancelled);
    EXPECT_EQ(cancelled.back(), "ERR Waiting for session cancelled.");
    EXPECT_EQ(first->command("noop"), okLine);
}

TEST_F(UploadTest, SmallSpoolEvictsTheLeastRecentlyUsedInactiveSession) {
    harness.addConfigLine("maxMBytesInSpoolDir = 1");
    harness.addConfigLine("reservedMBytes = 0");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string part(400 * 1024, 'p');

    auto client = alice();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession old"), okLine);
    ASSERT_EQ(putFile(*client, "a", part), "OK file stored");
    ASSERT_EQ(client->command("closeSession"), okLine);
    ASSERT_EQ(client->command("newSession newer"), okLine);
    ASSERT_EQ(putFile(*client, "b", part), "OK file stored");
    ASSERT_EQ(client->command("closeSession"), okLine);
    // Last uses long ago, "old" before "newer"; reopening "old" makes it the most recent.
    setLastUse("alice-old", 1000);
    setLastUse("alice-newer", 2000);
    ASSERT_EQ(client->command("openSession old"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    ASSERT_EQ(client->command("closeSession"), okLine);  // "old" is now the most recently used

    auto other = harness.openCommandConnection();
    ASSERT_TRUE(other);
    ASSERT_EQ(other->command("newSession"), okLine);
    // 1200 KB would be over the limit of 1024: the least recently used session goes.
    EXPECT_EQ(putFile(*other, "c", part), "OK file stored");
    EXPECT_TRUE(exists(spool("alice-old")));
    EXPECT_FALSE(exists(spool("alice-newer")));
    EXPECT_EQ(putFile(*other, "d", part), "OK file stored");
    EXPECT_FALSE(exists(spool("alice-old")));
    // Only the open session is left, and it is never evicted.
    EXPECT_EQ(putFile(*other, "e", part), "ERR out of disk space");
    EXPECT_EQ(other->command("noop"), okLine);
}

TEST_F(UploadTest, ClientVanishingInTheMiddleOfAnUploadHarmsNobody) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto steady = harness.openCommandConnection();
    ASSERT_TRUE(steady);
    ASSERT_EQ(steady->command("newSession"), okLine);
    {
        auto leaving = harness.openCommandConnection();
        ASSERT_TRUE(leaving);
        ASSERT_EQ(leaving->command("newSession"), okLine);
        ASSERT_TRUE(leaving->sendRaw("putFile half.bin 1000000 644 0\n" + std::string(4000, 'x')));
        leaving->close();
    }
    EXPECT_TRUE(harness.waitForLog("unexpected end of inStream")) << harness.readLog();
    // The session it did not name ends with it.
    EXPECT_TRUE(harness.waitForLog("remove(" + spool(":unknown-0002") + ")... done"));
    EXPECT_FALSE(exists(spool(":unknown-0002")));
    EXPECT_EQ(putFile(*steady, "fine.txt", "fine"), "OK file stored");
    auto later = harness.openCommandConnection();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->command("noop"), okLine);
}

// A client may send many uploads without waiting for each reply: every command gets its reply
// in order, a refused one in the middle consumes its bytes, and the counts on disk follow.
TEST_F(UploadTest, UploadsSentWithoutWaitingAreAnsweredInOrder) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = alice();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession burst"), okLine);
    std::string burst;
    const int files = 200;
    for (int i = 0; i < files; i++) {
        std::string name =
            i == 100 ? "bad/../name" : "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        std::string bytes(100 + i, static_cast<char>('a' + i % 26));
        burst +=
            "putFile " + name + " " + std::to_string(bytes.size()) + " 644 1000000000\n" + bytes;
    }
    ASSERT_TRUE(client->sendRaw(burst + "noop\n"));
    for (int i = 0; i < files; i++) {
        std::vector<std::string> reply = client->readUntilFinal();
        ASSERT_EQ(reply.size(), 1u) << i << "\n" << riz_test::joinLines(reply);
        EXPECT_EQ(reply[0], i == 100 ? "ERR file name contains /../" : "OK file stored") << i;
    }
    EXPECT_EQ(client->readUntilFinal(), okLine);
    EXPECT_EQ(harness.readFile("spool/alice-burst/track001/d3/f199"),
              std::string(299, static_cast<char>('a' + 199 % 26)));
    EXPECT_FALSE(exists(spool("alice-burst/track001/bad")));
    std::string info = harness.readFile("spool/alice-burst/RIZedezuv.info");
    EXPECT_NE(info.find("files=199\n"), std::string::npos) << info;
}
