// End to end: hostile input against the real daemon, with a second client (the bystander) that
// must keep being served after every attack. Covers names that try to leave the session, the
// spool, the export tree or the project directory on every command that takes a path (also
// when hidden in percent or backslash escapes, or behind a link the session holds); wait answers
// sent where no wait runs; command lines with control characters, huge lines and arguments;
// malformed escapes; every error of the HTTP request reader, a header of 1500 words, 25
// languages, lying Content-Length values and a client that sends a byte per second; TLS
// handshakes with garbage after "TUKPS"; and configuration files with each kind of bad line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;

namespace {

// Every byte of a string literal, embedded NULs included, without its terminating NUL.
template <size_t N>
std::string literalBytes(const char (&text)[N]) {
    // The length comes from the array type and not from a search for the first NUL, so
    // literalBytes("noop\0\x01\x02garbage") yields all 14 bytes. A std::string built from the bare
    // pointer would stop after "noop".
    return std::string(text, N - 1);
}

// A whole reply as command() returns it, one element per line. The blank after "OK" belongs to the
// comparison.
const std::vector<std::string> okLine = {"OK "};
// Compared for equality, so a refusal with another text, such as one about a missing file, does
// not pass for this one.
const char* const traversal = "ERR file name contains /../";

// Uses lstat so that a symbolic link left behind counts as existing even when its target is
// missing. When lstat fails for another reason, the path reads as absent too.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// True when a file or directory of that name lies anywhere below root.
bool existsBelow(const std::string& root, const std::string& name) {
    // Errors land in this variable instead of being thrown. A root that cannot be opened yields
    // the end iterator at once, and a failing increment ends the walk, so both come out as "not
    // found".
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename() == name) return true;
    }
    return false;
}

// What a raw exchange brought back.
struct Answer {
    std::string received;
    bool closed = false;  // the server closed the connection before the time-out
    // Gives 0 for whatever does not begin with the nine characters "HTTP/1.0 ", an empty answer
    // included, so 0 can stand for "no HTTP answer" in the tests. For "HTTP/1.0 501 ..." the
    // number is read from offset 9 and gives 501.
    int status() const {
        if (received.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
        return std::atoi(received.c_str() + 9);
    }
};

// Reads until the server closes the connection or stays silent for timeoutMs.
Answer readToClose(int fd, int timeoutMs) {
    Answer answer;
    char block[4096];
    for (;;) {
        struct pollfd watch = {fd, POLLIN, 0};
        // The time-out starts anew for each block, so it limits the silence between blocks and not
        // the length of the whole exchange. Leaving here keeps closed false.
        if (::poll(&watch, 1, timeoutMs) <= 0) break;
        ssize_t n = ::read(fd, block, sizeof block);
        // Zero is an orderly end, a negative result an error such as a reset, which a server can
        // cause by closing while sent bytes are still unread. Both count as closed, because the
        // oversized requests may well end that way.
        if (n <= 0) {
            answer.closed = true;
            break;
        }
        answer.received.append(block, static_cast<size_t>(n));
    }
    return answer;
}

// Sends the bytes, optionally ends the sending side, and reads the answer up to the close.
Answer rawExchange(int port, const std::string& bytes, bool endSending = true,
                   int timeoutMs = 20000) {
    int fd = riz_test::connectLoopback(port);
    // A failed connection gives closed == false and status() == 0, so a test that expects the
    // close reports it.
    if (fd < 0) return Answer();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Tells the server that no more bytes will come. Requests that stop inside a header, or
    // announce a longer body than they send, depend on it: otherwise the server could go on
    // waiting for the rest. The result of the send before it is ignored, since the server may hang
    // up early, and MSG_NOSIGNAL keeps that from killing the test process.
    if (endSending) ::shutdown(fd, SHUT_WR);
    Answer answer = readToClose(fd, timeoutMs);
    ::close(fd);
    return answer;
}

// Joins with single blanks and leaves none at the end: words(3, "w") is "w w w", and a count of 0
// gives an empty string.
std::string words(int count, const std::string& word) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * (word.size() + 1));
    for (int i = 0; i < count; i++) text += (i ? " " : "") + word;
    return text;
}

}  // namespace

// SetUp() prepares the configuration, the account and the files to guard, but does not start the
// daemon. Each test that uses the shared harness calls startWithBystander() itself, so it can
// still add files before that, as the TLS test does with its certificate. After an attack,
// expectBystanderServed() checks the second connection and expectNothingEscaped() the files. The
// configuration test leaves this daemon unstarted and runs one of its own per case.
class HostileInputTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        ASSERT_TRUE(harness.simulateDrives());
        harness.writeAccount("alice", "secret");
        // These three files are the targets of the traversal attempts. expectNothingEscaped()
        // compares their contents word for word, so a text changed here must be changed there too.
        harness.writeFile("export/shared/readme.txt", "original");
        harness.writeFile("secret/passwd", "root:x:0:0");
        harness.writeFile("projects/victim", "keep");
    }

    // An ASSERT in a helper leaves just the helper, and the calling test carries on. After a
    // failed start bystander may therefore be null, which is why expectBystanderServed() tests it
    // first.
    void startWithBystander() {
        ASSERT_TRUE(harness.start()) << harness.lastError();
        bystander = harness.openCommandConnection();
        ASSERT_TRUE(bystander);
        ASSERT_EQ(bystander->command("newSession"), okLine);
    }

    // The second client is still served: a command and an upload get their answers.
    void expectBystanderServed(const std::string& after) {
        ASSERT_TRUE(bystander) << after;
        EXPECT_EQ(bystander->command("noop"), okLine) << "after " << after;
        // Stores into the session opened by startWithBystander(). The same name is used on every
        // call, so from the second call on this also requires that an existing file can be
        // replaced. The 2 is the length of "ok" and has to match it.
        EXPECT_EQ(upload(*bystander, "putFile still.txt 2 644 0", "ok"), "OK file stored")
            << "after " << after;
    }

    // Opens a connection, selects protocol 4, logs in and, unless the name is empty, opens the
    // session. A null result means that one of these steps failed, so callers must check it before
    // use. The login reply is compared by its beginning only, because text may follow the "OK".
    std::unique_ptr<Client> alice(const std::string& session) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4") != okLine) return nullptr;
        if (finalOf(client->command("login alice secret")).rfind("OK", 0) != 0) return nullptr;
        if (!session.empty() && client->command("newSession " + session) != okLine) return nullptr;
        return client;
    }

    // Sends the command line and the file's bytes in one go, without waiting for the server's
    // opinion of the line. With "putFile x 4 644 0" and "evil", the four bytes are already on
    // their way when the name is refused. "send failed" matches no reply the tests expect, so it
    // shows up as a failure.
    static std::string upload(Client& client, const std::string& command,
                              const std::string& bytes) {
        if (!client.sendRaw(command + "\n" + bytes)) return "send failed";
        return finalOf(client.readUntilFinal());
    }

    // Nothing outside the session's directory was created or changed.
    void expectNothingEscaped() {
        EXPECT_EQ(harness.readFile("export/shared/readme.txt"), "original");
        EXPECT_EQ(harness.readFile("secret/passwd"), "root:x:0:0");
        EXPECT_EQ(harness.readFile("projects/victim"), "keep");
        // Looks for the names the attacks try to create, in the four directories where an escape
        // would most likely land. It does not scan the tree, so an attack that aims at a new name
        // needs that name added here. projects/victim is legitimate and is checked by its contents
        // above.
        for (const char* name : {"x", "victim", "escape", "evil"}) {
            EXPECT_FALSE(exists(harness.root + "/" + name)) << name;
            EXPECT_FALSE(exists(harness.spoolDir + "/" + name)) << name;
            EXPECT_FALSE(exists(harness.exportDir + "/" + name)) << name;
            EXPECT_FALSE(exists(harness.exportDir + "/shared/" + name)) << name;
        }
    }

    // Stays open through all attacks of a test, so its answers show that an established connection
    // survives and not just that new ones are accepted.
    std::unique_ptr<Client> bystander;
};

// ---- names that try to leave their directory ----------------------------------------------

TEST_F(HostileInputTest, EveryPathCommandRefusesToLeaveItsDirectory) {
    startWithBystander();
    auto client = alice("hostile");
    ASSERT_TRUE(client);
    struct Case {
        std::string line;
        std::string bytes;  // sent right behind the line (uploads)
    };
    // The size in each putFile line equals the length of "evil". If they differed, the noop sent
    // after each case would be read at the wrong place in the stream. An empty bytes field selects
    // a plain command() instead of an upload.
    const std::vector<Case> cases = {
        {"putFile ../x 4 644 0", "evil"},
        {"putFile a/../../x 4 644 0", "evil"},
        {"putFile %2E%2E/%2E%2E/x 4 644 0", "evil"},  // hidden in percent escapes
        {"putFile ..%2F..%2Fx 4 644 0", "evil"},
        {"putFile .. 4 644 0", "evil"},
        {"putFileStart ../x", ""},
        {"putFileStart ../../../escape w", ""},
        {"mkdir ../x 755 0", ""},
        {"mkdir track001/../../../x 755 0", ""},
        {"putDummy ../x 100 644 0 source", ""},
        {"remove ../../secret/passwd", ""},
        {"remove ..", ""},
        {"linkFile ../secret x", ""},
        {"linkFile shared ../x", ""},
        {"linkTrack ../secret data", ""},
        {"list ..", ""},
        {"list shared/../..", ""},
        {"stat ../secret/passwd", ""},
        {"setBootImage ../../secret/passwd", ""},
        {"saveProject ../victim", ""},
        {"saveProject ../../x", ""},
        {"loadProject ../alice/../victim", ""},
    };
    for (const Case& c : cases) {
        std::string reply =
            c.bytes.empty() ? finalOf(client->command(c.line)) : upload(*client, c.line, c.bytes);
        EXPECT_EQ(reply, traversal) << c.line;
        // Refused uploads consume their bytes, so the connection stays in step.
        EXPECT_EQ(client->command("noop"), okLine) << "after " << c.line;
    }
    expectNothingEscaped();
    expectBystanderServed("path traversal");
}

TEST_F(HostileInputTest, AbsoluteNamesAndSessionNamesStayInsideTheirTrees) {
    startWithBystander();
    auto client = alice("hostile");
    ASSERT_TRUE(client);
    std::string victim = harness.root + "/victim";
    // An absolute name is a name inside the session.
    std::string reply = upload(*client, "putFile " + victim + " 4 644 0", "evil");
    EXPECT_EQ(reply, "OK file stored");
    EXPECT_FALSE(exists(victim));
    // The search goes by the last component at any depth, because the directories of harness.root
    // may be recreated inside the session and their number depends on where the harness lies.
    EXPECT_TRUE(existsBelow(harness.spoolDir + "/alice-hostile", "victim"));
    EXPECT_EQ(finalOf(client->command("saveProject " + harness.root + "/evil")), "OK ");
    EXPECT_FALSE(exists(harness.root + "/evil"));
    // rfind with position 0 can match only at the very start, so npos here means that the reply
    // does not begin with ERR. The same idiom serves as a prefix test throughout these tests.
    EXPECT_EQ(finalOf(client->command("list /")).rfind("ERR", 0), std::string::npos);

    // Session names with "/" and ".." never name a directory outside the spool.
    for (const char* name : {"..%2F..%2Fescape", "%2E%2E", "a%2F..%2F..%2Fescape", "..."}) {
        std::string line = std::string("newSession ") + name;
        std::vector<std::string> answer = client->command(line);
        // Refusing the name and mapping it to a harmless one are both acceptable. What decides is
        // the look at the file system after the loop.
        EXPECT_TRUE(finalOf(answer) == "OK " || finalOf(answer).rfind("ERR", 0) == 0) << line;
        // The reply is not checked, because there may be no session to close when newSession was
        // refused. The noop that follows shows that the connection still answers in step.
        client->command("closeSession");
        EXPECT_EQ(client->command("noop"), okLine) << line;
        std::string info = finalOf(client->command(std::string("getSessionInfo ") + name));
        EXPECT_TRUE(info.rfind("OK", 0) == 0 || info.rfind("ERR", 0) == 0) << info;
    }
    EXPECT_FALSE(exists(harness.root + "/escape"));
    EXPECT_FALSE(exists(harness.spoolDir + "/../escape"));
    // Lists what may lie in the harness root instead of what may not, so it also catches a
    // directory whose name came from an unforeseen decoding of the session name. Anything new the
    // harness puts at the top level has to be added to the list.
    for (const auto& entry : std::filesystem::directory_iterator(harness.root)) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "etc" || name == "spool" || name == "log" || name == "projects" ||
                    name == "http" || name == "export" || name == "run" || name == "bin" ||
                    name == "sim" || name == "secret" || name == "daemon.out" ||
                    name == "daemon.err")
            << "unexpected " << name;
    }
    expectNothingEscaped();
    expectBystanderServed("absolute names");
}

TEST_F(HostileInputTest, BackslashEscapesOfOldProtocolsCannotHideDotDot) {
    startWithBystander();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setProtocol 1"), okLine);
    ASSERT_EQ(client->command("newSession"), okLine);
    // Without the doubling of C++ literals the first name is \.\./x, which becomes ../x once the
    // backslashes are dropped; the second becomes ../../x. The server can recognise them only if
    // it checks the name after unescaping it. Protocol 1 has to be selected first, since it is the
    // one that treats the backslash as an escape here.
    for (const char* name : {"\\.\\./x", ".\\./\\.\\./x", "a/\\.\\./\\.\\./x"}) {
        EXPECT_EQ(upload(*client, std::string("putFile ") + name + " 4 644 0", "evil"), traversal)
            << name;
    }
    expectNothingEscaped();
    expectBystanderServed("backslash traversal");
}

TEST_F(HostileInputTest, RemovingALinkTheSessionHoldsLeavesItsTargetAlone) {
    startWithBystander();
    auto client = alice("links");
    ASSERT_TRUE(client);
    // One link points to a directory and the other to a single file, so the commands below can try
    // both ways in: a name that passes through a link (docs/readme.txt, docs/new) and a name that
    // is itself a link (one).
    ASSERT_EQ(client->command("linkFile shared docs"), std::vector<std::string>{"OK file linked"});
    ASSERT_EQ(client->command("linkFile shared/readme.txt one"),
              std::vector<std::string>{"OK file linked"});
    // Writing through or over a link is refused; removing it takes only the link.
    EXPECT_EQ(upload(*client, "putFile one 4 644 0", "evil"), "ERR file name contains link");
    EXPECT_EQ(finalOf(client->command("putFileStart docs/readme.txt")),
              "ERR file name contains link");
    EXPECT_EQ(finalOf(client->command("putDummy docs/new 100 644 0 source")),
              "ERR file name contains link");
    std::string removed = finalOf(client->command("remove one"));
    EXPECT_TRUE(removed == "OK file removed" || removed == "ERR file name contains link")
        << removed;
    std::string removedDirectory = finalOf(client->command("remove docs"));
    EXPECT_TRUE(removedDirectory.rfind("OK", 0) == 0 || removedDirectory.rfind("ERR", 0) == 0);
    // The session is closed before the targets are examined, so that whatever closing does with
    // the links is covered by the check as well.
    ASSERT_EQ(client->command("closeSession"), okLine);
    expectNothingEscaped();
    EXPECT_TRUE(exists(harness.exportDir + "/shared/readme.txt"));
    expectBystanderServed("links");
}

// ---- command lines ------------------------------------------------------------------------

TEST_F(HostileInputTest, WaitAnswersOutsideAWaitGetNoReplyAndKeepTheFrameInStep) {
    startWithBystander();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    // The plain words are wait answers without a number, the others carry one after the "W". Among
    // them are a negative number, a letter, nothing at all, and 2147483648, which is one more than
    // a signed 32-bit integer can hold.
    for (const char* answer :
         {"cancel", "setAcceptEmptyCD", "setAcceptMedium", "setAcceptWithoutUserID",
          "setAcceptKey2 key", "W1 cancel", "W99 setAcceptMedium", "W-5 cancel", "Wx cancel",
          "W2147483648 setAcceptEmptyCD", "W"}) {
        // No reply of its own: the next command's answer comes first.
        EXPECT_EQ(client->command(std::string(answer) + "\nnoop"), okLine) << answer;
    }
    EXPECT_EQ(client->command("noop"), okLine);
    expectBystanderServed("wait answers");
}

TEST_F(HostileInputTest, ControlCharactersEndTheConnectionOtherBytesDoNot) {
    startWithBystander();
    struct Case {
        std::string line;
        bool refused;
    };
    // The refused bytes all lie below 0x20, with 0x1f as the upper edge, and a tab is no
    // exception. A carriage return at the end of the line passes, and so do control characters
    // behind a NUL, because the line is over by then.
    const std::vector<Case> cases = {
        {"noop\tx", true},
        {std::string("noop\x01"), true},
        {"\x1b[2Jnoop", true},
        {std::string("noop \x1f"), true},
        {"noop \xc3\xa4", false},                        // a UTF-8 letter
        {"noop \x7f\xff\x80", false},                    // DEL and high bytes are ordinary
        {literalBytes("noop\0\x01\x02garbage"), false},  // the line ends at the NUL
        {"noop\r", false},
    };
    for (const Case& c : cases) {
        // Every case needs a fresh connection, since a refused line makes the server end the one
        // it came on.
        auto client = harness.openCommandConnection();
        ASSERT_TRUE(client);
        std::vector<std::string> reply = client->command(c.line);
        if (c.refused) {
            EXPECT_EQ(reply, std::vector<std::string>{"ERR command contains control-characters"})
                << riz_test::joinLines(reply);
            EXPECT_TRUE(client->waitForClose());
        } else {
            EXPECT_EQ(reply, okLine) << riz_test::joinLines(reply);
            EXPECT_EQ(client->command("noop"), okLine);
        }
    }
    expectBystanderServed("control characters");
}

TEST_F(HostileInputTest, HugeLinesAreCutIntoPiecesAndHugeArgumentsAreRefused) {
    startWithBystander();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    // 64 pieces of 1023 bytes, each a "noop" with blanks; the newline after the last one ends
    // it, so no empty line follows.
    std::string piece = "noop" + std::string(1019, ' ');
    std::string line;
    for (int i = 0; i < 64; i++) line += piece;
    ASSERT_TRUE(client->sendLine(line));
    for (int i = 0; i < 64; i++) ASSERT_EQ(client->readUntilFinal(), okLine) << "piece " << i;
    EXPECT_EQ(client->command("vm"), okLine);

    ASSERT_EQ(client->command("newSession"), okLine);
    std::string longName(300, 'n');  // longer than any file name may be
    std::string reply = upload(*client, "putFile " + longName + " 4 644 0", "data");
    EXPECT_EQ(reply.rfind("ERR", 0), 0u) << reply;
    EXPECT_EQ(client->command("noop"), okLine);
    std::string deep;
    for (int i = 0; i < 200; i++) deep += "d/";  // 400 bytes of nesting
    reply = upload(*client, "putFile " + deep + "f 4 644 0", "data");
    // Storing and refusing are both fine for such a deep name. In either case the four bytes of
    // data must be consumed, which the noop after it shows.
    EXPECT_TRUE(reply == "OK file stored" || reply.rfind("ERR", 0) == 0) << reply;
    EXPECT_EQ(client->command("noop"), okLine);
    // The bad mode is answered with an error and the connection goes on, as no file bytes follow a
    // mkdir. The unreadable sizes below are different.
    EXPECT_EQ(client->command("mkdir m zz9 0"), std::vector<std::string>{"ERR error in command"});
    EXPECT_EQ(client->command("noop"), okLine);
    // A size that cannot be read leaves the stream out of step: those connections end.
    for (const char* bad : {"putFile neg -5 644 0", "putFile big 99999999999999 644 0",
                            "putFile nan abc 644 0", "putFileContinue -1"}) {
        // A connection of its own for each bad size, because the server ends it, while client is
        // still needed after the loop.
        auto own = harness.openCommandConnection();
        ASSERT_TRUE(own);
        ASSERT_EQ(own->command("newSession"), okLine);
        std::vector<std::string> answer = own->command(bad);
        EXPECT_EQ(finalOf(answer).rfind("ERR invalid byte count ", 0), 0u)
            << bad << ": " << riz_test::joinLines(answer);
        EXPECT_TRUE(own->waitForClose()) << bad;
    }
    // 12 + 1000 = 1012 bytes, below the 1023 at which a line is cut, so it arrives as one command
    // with one reply.
    std::string volume = "setVolumeID " + std::string(1000, 'v');
    EXPECT_EQ(client->command(volume), okLine);  // cut to 32 characters
    // 400 words of three letters with their blanks make 1599 bytes, 1604 with "noop ". That is
    // more than one piece of 1023, and whatever answers the rest is not read here, so this has to
    // remain the last command sent on client.
    std::string tooMany = "noop " + words(400, "arg");
    EXPECT_EQ(client->command(tooMany), okLine);
    expectBystanderServed("huge lines");
}

TEST_F(HostileInputTest, MalformedPercentAndBackslashEscapesDecodeSafely) {
    startWithBystander();
    auto client = alice("escapes");
    ASSERT_TRUE(client);
    struct Case {
        const char* sent;
        const char* stored;
    };
    // The table shows the rule. A valid escape becomes its character, as %41 and %u0041 become
    // "A", and one with the value zero becomes "_". In a broken one, the "%" or "%u" and the one
    // character after it become a single "_" and the rest stays as it is: "a%zz1" turns into
    // "a_z1". An opener with nothing behind it simply disappears.
    const std::vector<Case> percent = {
        {"a%zz1", "a_z1"},    {"b%00", "b_"},    {"c%", "c"},           {"d%u", "d"},
        {"e%u12", "e_2"},     {"f%4", "f_"},     {"g%41", "gA"},        {"h%u0041", "hA"},
        {"i%uzzzz", "i_zzz"}, {"j%%41", "j_41"}, {"k%u000041", "k_41"}, {"l%u0000", "l_"},
    };
    for (const Case& c : percent) {
        EXPECT_EQ(upload(*client, std::string("putFile ") + c.sent + " 1 644 0", "x"),
                  "OK file stored")
            << c.sent;
        EXPECT_TRUE(exists(harness.spoolDir + "/alice-escapes/track001/" + c.stored))
            << c.sent << " should be stored as " << c.stored;
    }
    auto old = harness.openCommandConnection();
    ASSERT_TRUE(old);
    ASSERT_EQ(old->command("setProtocol 1"), okLine);
    ASSERT_EQ(old->command("newSession"), okLine);
    // Under protocol 1 a backslash followed by "_" stands for a blank, a doubled one for a single
    // backslash, and before other characters it is dropped, as it is at the end of the name.
    const std::vector<Case> backslash = {
        {"my\\_file", "my file"}, {"a\\b", "ab"}, {"end\\", "end"}, {"\\\\twice", "\\twice"}};
    for (const Case& c : backslash) {
        EXPECT_EQ(upload(*old, std::string("putFile ") + c.sent + " 1 644 0", "x"),
                  "OK file stored")
            << c.sent;
        // The test does not know the directory of a session opened without a name, so it searches
        // the whole spool. The names must therefore differ from those stored by the percent cases
        // above, which lie in the same spool.
        EXPECT_TRUE(existsBelow(harness.spoolDir, c.stored)) << c.sent << " -> " << c.stored;
    }
    expectBystanderServed("escapes");
}

// ---- HTTP ---------------------------------------------------------------------------------

TEST_F(HostileInputTest, MalformedRequestsEndOnlyTheirOwnConnection) {
    startWithBystander();
    const std::vector<std::string> broken = {
        "",                                          // closed at once
        "\r\n\r\n",                                  // method expected
        ": / HTTP/1.0\r\n\r\n",                      // method expected
        "GET\r\n\r\n",                               // URI expected
        "GET /\r\n\r\n",                             // protocol expected
        "GET / HTTP/1.0 extra words\r\n\r\n",        // EOL expected
        "GET / HTTP/1.0\r\nHost localhost\r\n\r\n",  // ": expected"
        "GET / HTTP/1.0\r\nHost",                    // ends inside a header
        "GET / HTTP/1.0\r\n",                        // ends before the blank line
        literalBytes("\0\x01\x02\xff\xfe garbage\r\n\r\n"),
        "GET /" + std::string(200000, 'a') + " HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.0\r\n" + std::string(200000, 'h') + ": v\r\n\r\n",
    };
    for (size_t i = 0; i < broken.size(); i++) {
        Answer answer = rawExchange(harness.port, broken[i]);
        EXPECT_TRUE(answer.closed) << "case " << i;
        // Some of these may be dropped without any HTTP answer, which gives 0, so the test just
        // rules out success and insists on the close.
        EXPECT_NE(answer.status(), 200) << "case " << i;
        expectBystanderServed("malformed request " + std::to_string(i));
    }
    // In contrast to the cases above this request is well formed and only its method is not
    // supported, so a proper status is due.
    EXPECT_EQ(rawExchange(harness.port, "PUT / HTTP/1.0\r\n\r\n").status(), 501);
}

TEST_F(HostileInputTest, OversizedHeadersAndLyingLengthsAreAnswered) {
    startWithBystander();
    // The status of an ordinary request serves as the yardstick: the headers below are odd but
    // must not change the outcome. It must not be 0, because a 0 in the table means that any
    // status will do.
    int plain = rawExchange(harness.port, "GET / HTTP/1.0\r\n\r\n").status();
    ASSERT_NE(plain, 0);
    std::string languages;
    const char* codes[] = {"de", "en", "fr", "it", "es", "pt", "nl", "sv", "da",
                           "fi", "no", "pl", "cs", "sk", "hu", "ro", "bg", "el",
                           "tr", "ru", "uk", "ja", "zh", "ko", "ar"};
    for (int i = 0; i < 25; i++) {
        // Builds "de-XX;q=0.0,en-XX;q=0.1" and so on. The weight repeats every ten entries, so
        // "de", "no" and "tr" are not distinct by rank alone: entries 0, 10 and 20 all have q=0.0.
        // The loop count must not exceed the number of codes.
        languages += std::string(i ? "," : "") + codes[i] + "-XX;q=0." + std::to_string(i % 10);
    }
    struct Case {
        const char* what;
        std::string request;
        int status;  // 0: any answer, as long as the connection ends
    };
    // The body shorter than its Content-Length works because rawExchange() ends the sending side:
    // the server gets 5 of the announced 100000 bytes and then the end of the stream. In the
    // opposite case, 2 bytes are announced and 100000 sent, so most of them are surplus.
    const std::vector<Case> cases = {
        {"1500 words", "GET / HTTP/1.0\r\nX-Words: " + words(1500, "w") + "\r\n\r\n", plain},
        {"25 languages", "GET / HTTP/1.0\r\nAccept-Language: " + languages + "\r\n\r\n", plain},
        {"garbage languages",
         "GET / HTTP/1.0\r\nAccept-Language: " + words(300, "1;q=x,;q=-9") + "\r\n\r\n", plain},
        {"bad date", "GET / HTTP/1.0\r\nIf-Modified-Since: Sun, 99 Foo 99999999999 99:99\r\n\r\n",
         plain},
        {"length above the body", "POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 100000\r\n\r\nshort",
         0},
        {"negative length", "POST /config/x HTTP/1.0\r\nContent-Length: -20\r\n\r\nabc", 0},
        {"huge length", "POST /config/x HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n", 0},
        {"text length", "POST /x.jnlp HTTP/1.0\r\nContent-Length: many\r\n\r\nabc", 0},
        {"length below the body",
         "POST /x.jnlp HTTP/1.0\r\nContent-Length: 2\r\n\r\n" + std::string(100000, 'b'), 0},
    };
    for (const Case& c : cases) {
        Answer answer = rawExchange(harness.port, c.request);
        EXPECT_TRUE(answer.closed) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(answer.status(), c.status) << c.what;
        } else {
            // Even a request with a false length must bring back a readable status line; being cut
            // off silently is not enough here. The message is limited to 200 characters.
            EXPECT_NE(answer.status(), 0) << c.what << ": " << answer.received.substr(0, 200);
        }
        expectBystanderServed(c.what);
    }
}

TEST_F(HostileInputTest, ClientSendingAByteASecondHoldsUpNobody) {
    startWithBystander();
    int fd = riz_test::connectLoopback(harness.port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::string answerSeen;
    // The thread uses fd and request by reference, so both must outlive it until the join. No
    // ASSERT may stand directly in this test between here and slow.join(): a failure would return
    // and destroy a thread still joinable, which terminates the whole program. Failures inside the
    // helper do no harm, as they leave only the helper.
    std::thread slow([&] {
        // The request has 18 bytes. 13 go out at once, up to "HTTP/1.", and the last five follow
        // one at a time after a second's pause each, so the request takes about five seconds to
        // complete.
        ASSERT_EQ(::send(fd, request.data(), request.size() - 5, MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size() - 5));
        for (size_t i = request.size() - 5; i < request.size(); i++) {
            ::sleep(1);
            ::send(fd, &request[i], 1, MSG_NOSIGNAL);
        }
    });
    // While the slow request trickles in, others are served.
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(rawExchange(harness.port, "GET / HTTP/1.0\r\n\r\n").status(), 0);
        expectBystanderServed("slow client, round " + std::to_string(i));
    }
    slow.join();
    // The sending side is still open here, unlike in rawExchange(), so the blank line alone must
    // be enough for the server to answer and close.
    Answer answer = readToClose(fd, 20000);
    ::close(fd);
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.status(), 0) << answer.received.substr(0, 200);
}

// ---- TLS ----------------------------------------------------------------------------------

TEST_F(HostileInputTest, GarbageInsteadOfATlsHandshakeEndsThatConnectionOnly) {
    // Written before the start, so that the certificate is in place however early the daemon reads
    // it.
    riz_test::writeTestCertificate(harness.configDir + "/ssl.pem");
    startWithBystander();
    // The explicit length is needed because the bytes contain zeros, at the first of which a plain
    // literal would end.
    std::string clientHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const std::vector<std::string> garbage = {
        "GET / HTTP/1.0\r\n\r\n",
        std::string(3000, '\xff'),
        clientHelloStart + std::string(100, '\0'),       // a hello cut short
        literalBytes("\x16\x03\x01\xff\xff") + "x",      // a record that claims 64 KB
        std::string("\x15\x03\x03\x00\x02\x02\x28", 7),  // an alert as the first record
        "",                                              // nothing at all
    };
    for (size_t i = 0; i < garbage.size(); i++) {
        // The garbage leaves together with the opening line, without waiting for the server's
        // answer to it. That answer must come back all the same, in clear text and as the first
        // thing received.
        Answer answer = rawExchange(harness.port, "TUKPS\n" + garbage[i]);
        EXPECT_TRUE(answer.closed) << "case " << i;
        EXPECT_EQ(answer.received.rfind("SSL: JRE\n", 0), 0u) << "case " << i;
        expectBystanderServed("TLS garbage " + std::to_string(i));
    }
    // Garbage on the opening line itself.
    Answer answer = rawExchange(harness.port, "TUKPS \x01\x02 trailing words\n" + garbage[1]);
    EXPECT_TRUE(answer.closed);
    expectBystanderServed("TLS garbage on the opening line");
}

// ---- configuration ------------------------------------------------------------------------

TEST_F(HostileInputTest, EveryBadConfigurationLineIsReportedAndTheServerStaysUp) {
    struct Case {
        std::vector<std::string> lines;
        std::string error;
    };
    // Each error is a fragment that must occur in the log. The case with two lines needs both,
    // since the second is what clashes with the first. The value "%s%s%s%n" would do damage if the
    // server used a configuration value as a format string when reporting it.
    const std::vector<Case> cases = {
        {{"ejectOnDone = maybe"}, "invalid boolean"},
        {{"maxOpenConnections = 12x"}, "invalid integer <"},
        {{"maxCopies = many"}, "invalid integer value"},
        {{"statusPortNo = 80 80"}, "invalid integer value"},
        {{"noSuchKey = 1"}, "unknown symbol"},
        {{"  # not a comment"}, "unknown symbol"},
        {{"Device.0 = x"}, "unknown symbol"},
        {{"imageFile = /tmp/x"}, "now internal, remove line"},
        {{"maxStoreMBs = 5"}, "use maxMBytesInSpoolDir"},
        {{"ejectOnDone = on", "ejectOnDone = off"}, " already set in line "},
        {{std::string(3000, 'k') + " = 1"}, "unknown symbol"},
        {{std::string("\x01\x02\xff=\x7f")}, "unknown symbol"},
        {{"=value without a key"}, "unknown symbol"},
        {{"ejectOnDone = %s%s%s%n"}, "invalid boolean"},
    };
    for (const Case& c : cases) {
        // A bad line spoils the whole daemon, which then greets clients with an error, so each
        // case gets a fresh installation. Its simulated drives are set up by hand: the variables
        // first, then init, and both before start().
        riz_test::Harness own;
        own.setEnv("SIMDRIVE_STATE", own.root + "/sim");
        own.setEnv("SIMDRIVE_TICK", "0");
        ASSERT_EQ(
            own.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", {"init"}).exitStatus, 0);
        for (const std::string& line : c.lines) own.addConfigLine(line);
        ASSERT_TRUE(own.start()) << c.lines[0] << ": " << own.lastError();
        // Waiting for the report first matters, because the log is read once right after it and
        // the daemon may still be writing when start() returns.
        EXPECT_TRUE(own.waitForLog("Error in ")) << c.lines[0];
        EXPECT_TRUE(own.readLog().find(c.error) != std::string::npos) << c.lines[0] << "\n"
                                                                      << own.readLog();
        auto client = own.connect();
        // Opens the dialogue by hand with connect() and "TUKP", because the greeting itself is
        // what is examined and it is expected to be an error.
        ASSERT_TRUE(client && client->sendLine("TUKP"));
        std::vector<std::string> greeting = client->readUntilFinal();
        EXPECT_EQ(finalOf(greeting).rfind("ERR Server Configuration Error - see http://", 0), 0u)
            << c.lines[0] << ": " << riz_test::joinLines(greeting);
        EXPECT_TRUE(client->waitForClose());
        // The web side still answers and shows the error.
        Answer page = rawExchange(own.port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_NE(page.status(), 0) << c.lines[0];
        EXPECT_TRUE(own.running());
        EXPECT_EQ(own.stop(), 0) << c.lines[0];
    }
}
