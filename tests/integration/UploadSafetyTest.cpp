// End to end: input that used to lose data, run upload bytes as commands or report a failure as
// success. Refused uploads consume exactly their announced bytes (whatever refused them) and
// a count that cannot be read closes the connection; names of a directory itself are refused
// before anything is removed; long owners and names keep distinct sessions; a failed or broken
// upload leaves no cut-off file and no counted KB; lines sent while a wait runs stay commands;
// unknown-command dumps are bounded; a line of 1023 bytes is one command; a job that cannot
// start still closes the session it was given.
#include <dirent.h>
#include <sys/stat.h>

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

// The final reply of a command line followed by bytes.
std::string upload(Client& client, const std::string& line, const std::string& bytes) {
    if (!client.sendRaw(line + "\n" + bytes)) return "send failed";
    return finalOf(client.readUntilFinal());
}

std::string putFileAtTimeZero(Client& client, const std::string& name, const std::string& bytes) {
    return upload(client, "putFile " + name + " " + std::to_string(bytes.size()) + " 644 0", bytes);
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

int filesIn(const std::string& directory) {
    int count = 0;
    if (DIR* dir = opendir(directory.c_str())) {
        while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Upload data that would do harm if it ran as commands: it removes keep.txt and ends the
// connection.
const std::string harmful = "remove keep.txt\nquit\n";

}  // namespace

class UploadSafetyTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        ASSERT_TRUE(harness.simulateDrives());
        std::string hash = hashAccountPassword("secret").cStr();
        harness.writeFile("etc/accounts", "alice:" + hash + ":\n" + longUser + ":" + hash + ":\n",
                          0600);
    }

    // A logged-in connection of user with the session name open and keep.txt stored in it.
    std::unique_ptr<Client> withSession(const std::string& name,
                                        const std::string& user = "alice") {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4") != okLine) return nullptr;
        if (finalOf(client->command("login " + user + " secret")).rfind("OK", 0) != 0)
            return nullptr;
        if (client->command("newSession " + name) != okLine) return nullptr;
        if (putFileAtTimeZero(*client, "keep.txt", "keep") != "OK file stored") return nullptr;
        return client;
    }

    std::string track(const std::string& id, const std::string& relative = "") {
        return harness.spoolDir + "/" + id + "/track001" + (relative.empty() ? "" : "/" + relative);
    }

    const std::string longUser = std::string(70, 'u');
};

// Whatever refuses an upload whose count can be read, exactly that many bytes are consumed
// before the ERR: the data never runs as commands.
TEST_F(UploadSafetyTest, RefusedUploadsConsumeExactlyTheirAnnouncedBytes) {
    harness.addConfigLine("audioCDSupport = off");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = withSession("disc");
    ASSERT_TRUE(client);
    const std::string count = std::to_string(harmful.size());
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"putFile a.txt " + count + " 9z9 0", "ERR error in command"},
        {"putFile a.txt " + count + " 644 soon", "ERR error in command"},
        {"putFile a.txt " + count + " 644 0 extra", "ERR error in command"},
        {"putFile a.txt " + count + " 644", "ERR error in command"},
        {"putFileContinue " + count + " extra", "ERR error in command"},
        {"putFileContinue " + count, "ERR no open file"},
        {"putTrack wav " + count, "ERR no audio CD support"},
        {"putTrack data " + count + " extra", "ERR error in command"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upload(*client, c.line, harmful), c.reply) << c.line;
        EXPECT_EQ(client->command("noop"), okLine) << c.line;
    }
    ASSERT_EQ(client->command("closeSession"), okLine);
    EXPECT_EQ(upload(*client, "putFile a.txt " + count + " 644 0", harmful), "ERR no open session");
    EXPECT_EQ(client->command("noop"), okLine);
    EXPECT_TRUE(exists(track("alice-disc", "keep.txt")));
}

TEST_F(UploadSafetyTest, UploadsBeforeLoginConsumeTheirBytes) {
    harness.addConfigLine("anonymousUse = off");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setProtocol 4"), okLine);
    const std::string data = "login alice secret\nnewSession x\n";
    const std::string count = std::to_string(data.size());
    for (const std::string& line :
         {"putFile a " + count + " 644 0", "putFileContinue " + count, "putTrack data " + count}) {
        EXPECT_EQ(upload(*client, line, data), "ERR Anonymous use is not permitted.") << line;
        EXPECT_EQ(client->command("vm"), okLine) << line;
    }
    // Nothing of the data ran: the client is still not logged in.
    EXPECT_EQ(client->command("newSession"),
              std::vector<std::string>{"ERR Anonymous use is not permitted."});
}

// A count that cannot be read leaves no way to tell data from commands: the connection ends
// with a clear error, and nothing of what followed runs.
TEST_F(UploadSafetyTest, UnreadableCountsEndTheConnection) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    int session = 0;
    for (const std::string count :
         {"0x50", "8e1", "-5", "+5", "99999999999999999999", "2147483648"}) {
        for (const std::string& line : {"putFile a.txt " + count + " 644 0",
                                        "putFileContinue " + count, "putTrack data " + count}) {
            std::string name = "disc" + std::to_string(++session);
            auto client = withSession(name);
            ASSERT_TRUE(client) << line;
            ASSERT_TRUE(client->sendRaw(line + "\n" + harmful)) << line;
            EXPECT_EQ(finalOf(client->readUntilFinal()),
                      "ERR invalid byte count " + count + "; the connection is closed")
                << line;
            EXPECT_TRUE(client->waitForClose()) << line;
            EXPECT_TRUE(exists(track("alice-" + name, "keep.txt"))) << line;
        }
    }
    // A placeholder has no bytes on the wire: its unreadable size is only an error.
    auto client = withSession("dummy");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("putDummy d 0x50 644 0 source"),
              std::vector<std::string>{"ERR error in command"});
    EXPECT_EQ(client->command("noop"), okLine);
}

// Names that stand for the track or a directory itself are refused before anything changes.
TEST_F(UploadSafetyTest, NamesOfADirectoryItselfAreRefused) {
    harness.writeFile("export/source.txt", "source");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = withSession("disc");
    ASSERT_TRUE(client);
    ASSERT_EQ(putFileAtTimeZero(*client, "a/keep2", "keep2"), "OK file stored");
    const std::string refused = "ERR file name names no file";
    for (const std::string name : {".", "./", "a/.", "/", "a/./", "%2F%2F"}) {
        EXPECT_EQ(client->command("remove " + name), std::vector<std::string>{refused}) << name;
        EXPECT_EQ(putFileAtTimeZero(*client, name, "xxxxx"), refused) << name;
        EXPECT_EQ(client->command("putFileStart " + name), std::vector<std::string>{refused})
            << name;
        EXPECT_EQ(client->command("putDummy " + name + " 100 644 0 src"),
                  std::vector<std::string>{refused})
            << name;
        EXPECT_EQ(client->command("linkFile source.txt " + name), std::vector<std::string>{refused})
            << name;
    }
    EXPECT_EQ(client->command("remove a/.."),
              std::vector<std::string>{"ERR file name contains /../"});
    // An argument that decodes to nothing (protocol 3: a lone backslash ends the text).
    ASSERT_EQ(client->command("setProtocol 3"), okLine);
    EXPECT_EQ(client->command("remove \\"), std::vector<std::string>{refused});
    EXPECT_EQ(client->command("noop"), okLine);
    EXPECT_EQ(harness.readFile("spool/alice-disc/track001/keep.txt"), "keep");
    EXPECT_EQ(harness.readFile("spool/alice-disc/track001/a/keep2"), "keep2");
    struct stat info;
    ASSERT_EQ(stat(track("alice-disc").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// Owners and names longer than a session ID still name sessions of their own.
TEST_F(UploadSafetyTest, LongOwnersAndNamesKeepTheirSessionsApart) {
    harness.addConfigLine("anonymousUse = on");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = withSession("taxes", longUser);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession holidays"), okLine);
    EXPECT_EQ(client->command("openSession taxes"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    ASSERT_EQ(client->command("closeSession"), okLine);

    // Two anonymous clients whose user ids share their first 64 characters.
    const std::string system(70, 's');
    auto first = harness.openCommandConnection();
    auto second = harness.openCommandConnection();
    ASSERT_TRUE(first && second);
    for (Client* anonymous : {first.get(), second.get()}) {
        ASSERT_EQ(anonymous->command("system " + system), okLine);
        ASSERT_EQ(anonymous->command(anonymous == first.get() ? "user noID ann" : "user noID bob"),
                  okLine);
        EXPECT_EQ(anonymous->command("newSession"), okLine);
    }
    EXPECT_EQ(putFileAtTimeZero(*first, "one.txt", "1"), "OK file stored");
    EXPECT_EQ(putFileAtTimeZero(*second, "two.txt", "2"), "OK file stored");
    // taxes, holidays and one session for each anonymous client.
    EXPECT_EQ(filesIn(harness.spoolDir), 4);
}

// An upload broken by an error or by the client's going leaves no cut-off file and gives its KB
// back; the client is never told that a cut-off file was stored.
TEST_F(UploadSafetyTest, BrokenUploadsLeaveNothingHalfWritten) {
    harness.addConfigLine("maxMBytesPerSession = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = withSession("disc");
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("putFileStart big.bin"), std::vector<std::string>{"OK file created"});
    EXPECT_EQ(upload(*client, "putFileContinue 1000", std::string(1000, 'a')), "OK file continued");
    EXPECT_EQ(upload(*client, "putFileContinue 1100000", std::string(1100000, 'b')),
              "ERR session too big");
    EXPECT_EQ(client->command("putFileEnd 644 0"),
              std::vector<std::string>{"ERR file not stored: its upload failed"});
    EXPECT_EQ(client->command("putFileEnd 644 0"), std::vector<std::string>{"OK file closed"});
    EXPECT_FALSE(exists(track("alice-disc", "big.bin")));

    // A placeholder that does not fit, and one whose header would be longer than its size.
    EXPECT_EQ(client->command("putDummy d.bin 2000000 644 0 source"),
              std::vector<std::string>{"ERR session too big"});
    EXPECT_FALSE(exists(track("alice-disc", "d.bin")));
    // Ten bytes of name, thirty characters encoded.
    EXPECT_EQ(client->command("putDummy e.bin 30 644 0 %E4%E4%E4%E4%E4%E4%E4%E4%E4%E4"),
              std::vector<std::string>{"ERR error in command"});
    EXPECT_FALSE(exists(track("alice-disc", "e.bin")));
    ASSERT_EQ(client->command("closeSession"), okLine);
    EXPECT_EQ(harness.readFile("spool/alice-disc/RIZedezuv.info"),
              "sizeInKBytes=1\nfiles=1\ntracks=1\n");

    // A series the client leaves in the middle.
    ASSERT_EQ(client->command("openSession disc").back(), "OK ");
    ASSERT_EQ(client->command("putFileStart half.bin"),
              std::vector<std::string>{"OK file created"});
    EXPECT_EQ(upload(*client, "putFileContinue 3000", std::string(3000, 'h')), "OK file continued");
    client->close();
    EXPECT_TRUE(harness.waitForLog("Server::~Server terminated")) << harness.readLog();
    auto again = withSession("other");
    ASSERT_TRUE(again);
    // The reopened session had put the upload into a new track; the file did not stay.
    EXPECT_EQ(again->command("openSession disc"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 2", "OK "}));
    EXPECT_FALSE(exists(harness.spoolDir + "/alice-disc/track002/half.bin"));
    EXPECT_FALSE(exists(harness.spoolDir + "/alice-disc/.upload"));
    EXPECT_EQ(harness.readFile("spool/alice-disc/RIZedezuv.info"),
              "sizeInKBytes=1\nfiles=1\ntracks=2\n");
}
