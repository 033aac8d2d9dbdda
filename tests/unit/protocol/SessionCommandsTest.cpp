// The session commands through a connection object over a socketpair: replies and their texts,
// the byte stream staying in step after refused uploads, the placeholder file, the MD5 report of
// linked files, and the clean refusal of every session command while no store exists.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "tests/support/StoreTestFixture.h"

using store_test::exists;
using store_test::readFile;
using store_test::writeFile;

using Lines = std::vector<std::string>;

class SessionCommandsTest : public store_test::SpoolFixture {
protected:
    void SetUp() override {
        SpoolFixture::SetUp();
        exportDir = root + "/export";
        mkdir(exportDir.c_str(), 0700);
        settings.set("exportDir", exportDir).set("anonymousUse", true);
        writeFile(config.greetingFile.cStr(), "");
        context.replaceStore(std::unique_ptr<Store>(new Store(config)));
        server = &connection(context);
        client = clientEnds.back();
        server->openCommands = 0;
    }

    void TearDown() override {
        connections.clear();  // closes their sessions while the store still exists
        context.replaceStore(nullptr);
        SpoolFixture::TearDown();
    }

    // Sends bytes (a command line and what follows it), runs one command and returns the lines.
    Lines run(const std::string& bytes) {
        EXPECT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        server->handleCommandLine();
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) text.append(buffer, n);
        Lines lines;
        size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    std::string sessionDir() { return spool + "/:unknown-" + number(); }
    std::string number() {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", server->connectionId);
        return text;
    }

    ServerContext context{config, theLog()};  // the connection's, with the store of the spool
    std::string exportDir;
    ServerPro* server = nullptr;
    int client = -1;
};

TEST_F(SessionCommandsTest, CommandsAnswerWithTheirTexts) {
    EXPECT_EQ(run("newSession mine\n"), Lines{"OK "});
    EXPECT_TRUE(exists(sessionDir())) << "an anonymous client gets its connection's number";
    struct Case {
        std::string bytes;
        Lines reply;
    };
    const Case cases[] = {
        {"mkdir d 755 1000\n", {"OK directory created"}},
        {"putFile d/f 3 644 1000\nabc", {"OK file stored"}},
        {"putFileStart g\n", {"OK file created"}},
        {"putFileContinue 2\nxy", {"OK file continued"}},
        {"putFileEnd 600 1000\n", {"OK file closed"}},
        {"putDummy big 100 644 1000 source\\_name\n", {"OK dummy created"}},
        {"remove d/f\n", {"OK file removed"}},
        {"putTrack iso 4\nISO!", {"OK file stored"}},
        {"getSessionInfo\n", {"ERR in command getSessionInfo"}},
        // A readable size announces its bytes even when the command is refused.
        {"putFile a 1 644\nx", {"ERR error in command"}},
        {"putDummy small 10 644 0 longer-than-the-size\n", {"ERR error in command"}},
        {"linkTrack missing wav\n", {"ERR Track missing does not exist on the server"}},
        {"linkFile nothing here\n", {"ERR The file nothing does not exist on the server"}},
        {"closeSession\n", {"OK "}},
        {"mkdir x 755 0\n", {"ERR no open session"}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes), c.reply) << c.bytes;

    std::string track = sessionDir() + "/track001";
    EXPECT_EQ(readFile(track + "/g"), "xy");
    EXPECT_FALSE(exists(track + "/d/f"));
    EXPECT_EQ(readFile(sessionDir() + "/track002.iso"), "ISO!");
    std::string dummy = readFile(track + "/big");
    ASSERT_EQ(dummy.size(), 100u);
    EXPECT_EQ(dummy.substr(0, 26), "///... 100 source%20name *") << "the name is sent encoded";
    EXPECT_EQ(dummy.back(), '\0');
    // Every stored chunk counts whole KB: 1 (d/f, removed later) + 1 (g) + 2 (the dummy's text
    // and its zeros) + 1 (the image).
    EXPECT_EQ(readFile(sessionDir() + "/RIZedezuv.info"), "sizeInKBytes=5\nfiles=3\ntracks=2\n");
}

TEST_F(SessionCommandsTest, RefusedUploadsSkipTheirBytes) {
    settings.set("audioCDSupport", false);
    const Lines noSession{"ERR no open session"};
    EXPECT_EQ(run("putFile f 5 644 0\nnoop\n"), noSession);
    EXPECT_EQ(run("putFileContinue 5\nnoop\n"), noSession);
    EXPECT_EQ(run("putTrack wav 5\nnoop\n"), noSession);
    ASSERT_EQ(run("newSession\n"), Lines{"OK "});
    EXPECT_EQ(run("putTrack wav 5\nnoop\n"), Lines{"ERR no audio CD support"});
    EXPECT_EQ(run("putFile ../f 5 644 0\nnoop\n"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(run("noop\n"), Lines{"OK "});
}

TEST_F(SessionCommandsTest, LinkFileReportsTheMD5SumOfEveryLinkedFile) {
    mkdir((exportDir + "/tree").c_str(), 0700);
    writeFile(exportDir + "/tree/a.txt", "abc");
    ASSERT_EQ(run("newSession\n"), Lines{"OK "});
    Lines lines = run("linkFile tree docs md5\n");
    EXPECT_EQ(lines, (Lines{"711 0 KB", "710 900150983cd24fb0d6963f7d28e17f72  docs/a.txt",
                            "OK file linked"}));
    EXPECT_EQ(run("putFile docs/a.txt 1 644 0\nx"), Lines{"ERR file name contains link"});
    EXPECT_EQ(readFile(exportDir + "/tree/a.txt"), "abc");
}

// A status page may hold the store it asked for while a reload replaces it: the replaced one
// must stay readable (the sanitizer build sees a read of a freed one).
TEST_F(SessionCommandsTest, AReplacedStoreStaysReadableForWhoeverStillHoldsIt) {
    Store* held = context.store();
    ASSERT_NE(held, nullptr);
    context.replaceStore(std::unique_ptr<Store>(new Store(config)));
    EXPECT_NE(context.store(), held);
    EXPECT_EQ(held->getOpenSessions(), 0);
    EXPECT_EQ(std::string(held->getSpoolDir().cStr()), spool);
}

TEST_F(SessionCommandsTest, WithoutAStoreSessionCommandsFailCleanly) {
    context.replaceStore(nullptr);
    const Lines noStore{"ERR no spool store (see the server log)"};
    EXPECT_EQ(run("newSession\n"), noStore);
    EXPECT_EQ(run("openSession x\n"), noStore);
    EXPECT_EQ(run("listSessions\n"), noStore);
    EXPECT_EQ(run("getSessionInfo x\n"), noStore);
    EXPECT_EQ(run("putFile f 5 644 0\nnoop\n"), Lines{"ERR no open session"});
    EXPECT_EQ(run("noop\n"), Lines{"OK "});
}
