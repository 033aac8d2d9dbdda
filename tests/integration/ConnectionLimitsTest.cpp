// End to end: command connections cannot hold the server's places for ever. A connection that
// sends nothing is closed after the idle limit (short before a login or a session, longer
// after); the connection limit counts only the connections let in, not those waiting for a
// place; a client that stops reading its replies is let go after the write limit. Time passes
// by the test installation's "testMoveClock" command, never by sleeping out a limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "spool/AudioHeaders.h"
#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;
using riz_test::moveClock;

namespace {

// A command connection whose receive buffer is tiny and that never reads unless told to: the
// server's replies pile up in the server's own buffers.
class DeafClient {
public:
    explicit DeafClient(int port) : fd(riz_test::connectLoopback(port, 4096)) {}
    ~DeafClient() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads lines up to a final reply (the replies of the set-up commands).
    std::string finalReply() {
        std::string line;
        while (readLine(line)) {
            if (Client::isFinal(line)) return line;
        }
        return "no reply";
    }
    bool readLine(std::string& line) {
        for (;;) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            struct pollfd watch = {fd, POLLIN, 0};
            if (::poll(&watch, 1, 15000) <= 0) return false;
            char block[4096];
            ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) return false;
            buffer.append(block, static_cast<size_t>(n));
        }
    }
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
    std::string buffer;
};

}  // namespace

class ConnectionLimitsTest : public DaemonTest {
protected:
    void SetUp() override { harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1"); }

    std::unique_ptr<Client> withSession(const std::string& name) {
        auto client = harness.openCommandConnection();
        if (!client || client->command("newSession " + name).back() != "OK ") return nullptr;
        return client;
    }
};

// Connections that only said "TUKP" fill the limit. Before the short limit they stay; past it
// each gets a clear ERR and is closed, and a new client gets in. A connection with a session
// outlives the short limit and goes after the long one.
TEST_F(ConnectionLimitsTest, IdleConnectionsEndAfterTheirLimitAndFreeTheirPlaces) {
    harness.addConfigLine("maxOpenConnections = 4");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = withSession("control");
    ASSERT_TRUE(control);
    auto holder = withSession("holder");
    ASSERT_TRUE(holder);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 2; i++) {
        silent.push_back(harness.openCommandConnection());
        ASSERT_TRUE(silent.back());
    }

    // Well short of a minute nothing happens (the clock moves in whole seconds: room for the
    // seconds the test itself takes).
    ASSERT_EQ(moveClock(*control, 50).rfind("OK clock offset", 0), 0u);
    std::string line;
    EXPECT_FALSE(silent[0]->readLine(line, 1500)) << line;
    // Past it: the clear ERR, then the close.
    ASSERT_EQ(moveClock(*control, 11).rfind("OK clock offset", 0), 0u);
    for (auto& client : silent) {
        std::vector<std::string> rest;
        EXPECT_TRUE(client->waitForClose(15000, &rest));
        EXPECT_EQ(finalOf(rest), "ERR nothing received for 60 seconds: connection closed")
            << riz_test::joinLines(rest);
    }
    EXPECT_TRUE(harness.waitForLog("idle for 60 seconds: connection closed"));
    // Their places are free again.
    auto newcomer = harness.openCommandConnection();
    ASSERT_TRUE(newcomer);
    newcomer->close();
    // The session holder is still there, and goes after its fifteen minutes.
    EXPECT_EQ(holder->command("noop").back(), "OK ");
    ASSERT_EQ(moveClock(*control, 890).rfind("OK clock offset", 0), 0u);
    EXPECT_FALSE(holder->readLine(line, 1500)) << line;
    ASSERT_EQ(moveClock(*control, 20).rfind("OK clock offset", 0), 0u);
    std::vector<std::string> rest;
    EXPECT_TRUE(holder->waitForClose(15000, &rest));
    EXPECT_EQ(finalOf(rest), "ERR nothing received for 900 seconds: connection closed");
}

// An upload that announced its bytes and then stops holds its connection no longer than an idle
// one: past the limit the client hears why, the connection is closed (what might still come
// cannot be put in step), the half-sent file is gone and its place is free.
TEST_F(ConnectionLimitsTest, AStalledUploadEndsAfterTheIdleLimit) {
    harness.addConfigLine("maxOpenConnections = 2");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = withSession("control");
    ASSERT_TRUE(control);
    auto stalled = withSession("stalled");
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(
        stalled->sendRaw("putFile half.bin 100000 644 1200000000\n" + std::string(40000, 'h')));
    ASSERT_TRUE(harness.waitForLog("putFile half.bin"));

    // The clock moves in steps: however late the server began to wait, it answers only once the
    // limit has passed, never well before it.
    std::string line;
    int moved = 0;
    while (moved < 2000 && !stalled->readLine(line, 700)) {
        ASSERT_EQ(moveClock(*control, 100).rfind("OK clock offset", 0), 0u);
        moved += 100;
    }
    EXPECT_GE(moved, 800) << line;
    std::vector<std::string> rest{line};
    EXPECT_TRUE(stalled->waitForClose(15000, &rest));
    EXPECT_EQ(finalOf(rest), "ERR nothing received for 900 seconds: connection closed")
        << riz_test::joinLines(rest);
    riz_test::ProgramResult left =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "*half.bin*"});
    EXPECT_EQ(left.out, "") << "no half-written file";
    auto newcomer = harness.openCommandConnection();
    ASSERT_TRUE(newcomer) << "its place is free";
    EXPECT_EQ(control->command("noop").back(), "OK ");
}

// Whatever waits for the bytes of an upload whose client stopped sending, waits no longer than
// the idle limit: the decoder's feed of an audio track, the check of a track's first bytes,
// the discard of a refused upload, the skip of bytes for no open file. Each ends with the
// clear ERR and the close; nothing half-written stays, and no KB of it stays counted.
TEST_F(ConnectionLimitsTest, EveryWaitForTheBytesOfAStalledUploadEnds) {
    harness.addConfigLine("audioCDSupport = on");
    // An account's sessions outlive their connections, so what the stall left can be seen.
    harness.writeAccount("alice", "secret");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = withSession("control");
    ASSERT_TRUE(control);
    unsigned char header[44];
    makeCDAudioWavHeader(header, 99956);
    const std::string wav =
        std::string(reinterpret_cast<char*>(header), sizeof header) + std::string(39956, '\x10');
    // tracks: what the session holds after the stall (a file's upload makes the data track).
    struct Case {
        std::string line, sent;
        int tracks;
    } cases[] = {
        {"putFile half.bin 100000 644 1200000000", std::string(40000, 'h'), 1},  // being stored
        {"putTrack wav 100000", wav, 0},                                         // being decoded
        {"putTrack wav 100000", std::string(8, 'x'), 0},      // first bytes not yet seen
        {"putTrack wav 100000", std::string(40000, 'x'), 0},  // refused: not a WAV
        {"putFile refused.bin 100000 9z9 0", std::string(40000, 'r'), 0},  // refused by the frame
        {"putFileContinue 100000", std::string(40000, 'c'), 0},            // no open file
    };
    int number = 0;
    for (const Case& c : cases) {
        std::string name = "stalled" + std::to_string(++number);
        auto stalled = harness.openCommandConnection();
        ASSERT_TRUE(stalled);
        ASSERT_EQ(finalOf(stalled->command("setProtocol 4")), "OK ");
        ASSERT_EQ(finalOf(stalled->command("login alice secret")).rfind("OK", 0), 0u);
        ASSERT_EQ(finalOf(stalled->command("newSession " + name)), "OK ");
        ASSERT_TRUE(stalled->sendRaw(c.line + "\n" + c.sent)) << c.line;
        ASSERT_TRUE(harness.waitForLog(c.line)) << c.line;
        std::string line;
        int moved = 0;
        while (moved < 2000 && !stalled->readLine(line, 700)) {
            ASSERT_EQ(moveClock(*control, 100).rfind("OK clock offset", 0), 0u);
            moved += 100;
        }
        EXPECT_GE(moved, 800) << c.line << ": " << line;
        std::vector<std::string> rest{line};
        EXPECT_TRUE(stalled->waitForClose(15000, &rest)) << c.line;
        EXPECT_EQ(finalOf(rest), "ERR nothing received for 900 seconds: connection closed")
            << c.line << ": " << riz_test::joinLines(rest);
        // The session's last counts are saved as the connection ends.
        std::string directory = harness.spoolDir + "/alice-" + name;
        const std::string empty =
            "sizeInKBytes=0\nfiles=0\ntracks=" + std::to_string(c.tracks) + "\n";
        for (int turn = 0; turn < 150 && riz_test::slurp(directory + "/RIZedezuv.info") != empty;
             turn++) {
            ::usleep(100000);
        }
        riz_test::ProgramResult left = harness.runProgram(
            "/usr/bin/find", {directory, "-name", "track*", "-o", "-name", "*.bin*"});
        EXPECT_EQ(left.out, "") << c.line << ": nothing half-written";
        EXPECT_EQ(riz_test::slurp(directory + "/RIZedezuv.info"), empty) << c.line;
    }
    EXPECT_EQ(control->command("noop").back(), "OK ");
}

// A client that sends its line a byte at a time is as idle as one that sends nothing: the whole
// line must come within the limit. The limits are settings.
TEST_F(ConnectionLimitsTest, ATrickledLineDoesNotKeepAConnectionOpen) {
    harness.addConfigLine("idleTimeoutBeforeLogin = 30");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = withSession("control");
    ASSERT_TRUE(control);
    auto trickler = harness.openCommandConnection();
    ASSERT_TRUE(trickler);
    std::string line;
    for (const char* piece : {"n", "o", "o"}) {
        ASSERT_TRUE(trickler->sendRaw(piece));
        ASSERT_EQ(moveClock(*control, 12).rfind("OK clock offset", 0), 0u);
    }
    std::vector<std::string> rest;
    EXPECT_TRUE(trickler->waitForClose(15000, &rest));
    EXPECT_EQ(finalOf(rest), "ERR nothing received for 30 seconds: connection closed");
}

// Two clients wait for the one place that the end of a connection frees: one of them gets it at
// once, while the other still waits. A limit that counted the waiting connections would let
// one in only after the other had been refused, or refuse both.
TEST_F(ConnectionLimitsTest, AWaitingConnectionHoldsNoPlace) {
    harness.addConfigLine("maxOpenConnections = 2");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto first = harness.openCommandConnection();
    auto second = harness.openCommandConnection();
    ASSERT_TRUE(first && second);
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 2; i++) {
        waiting.push_back(harness.connect());
        ASSERT_TRUE(waiting.back()->sendLine("TUKP"));
    }
    // Both are waiting for a place (their greetings have not ended) when the first one leaves.
    std::string line;
    for (auto& client : waiting) {
        ASSERT_TRUE(client->readLine(line));
        while (client->readLine(line, 500)) ASSERT_FALSE(Client::isFinal(line)) << line;
    }
    EXPECT_EQ(finalOf(first->command("quit")), "OK ");
    first->close();
    // The first final reply of the two is the admission; the other has none yet.
    int admitted = -1;
    std::string reply;
    for (int turn = 0; turn < 300 && admitted < 0; turn++) {
        for (int i = 0; i < 2 && admitted < 0; i++) {
            if (waiting[i]->readLine(line, 25) && Client::isFinal(line)) {
                admitted = i;
                reply = line;
            }
        }
    }
    ASSERT_GE(admitted, 0);
    EXPECT_EQ(reply, "OK connected");
    Client& other = *waiting[1 - admitted];
    while (other.readLine(line, 200)) EXPECT_FALSE(Client::isFinal(line)) << line;
    // It is refused when its wait is over; the admitted one is served.
    EXPECT_EQ(finalOf(other.readUntilFinal(15000)),
              "ERR 2 users (the maximum) are already connected");
    EXPECT_EQ(waiting[admitted]->command("noop").back(), "OK ");
}

// A client asks for an image and never reads it. Its connection must not hold a thread in a
// send for longer than the write limit: past it the connection is closed and the job ends.
TEST_F(ConnectionLimitsTest, AClientThatStopsReadingIsLetGoAfterTheWriteLimit) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = withSession("control");
    ASSERT_TRUE(control);
    DeafClient deaf(harness.port);
    ASSERT_TRUE(deaf.ok());
    ASSERT_TRUE(deaf.send("TUKP\n"));
    ASSERT_EQ(deaf.finalReply(), "OK connected");
    ASSERT_TRUE(deaf.send("setProtocol 4\n"));
    ASSERT_EQ(deaf.finalReply().rfind("OK", 0), 0u);
    ASSERT_TRUE(deaf.send("newSession deaf\n"));
    ASSERT_EQ(deaf.finalReply(), "OK ");
    const std::string bytes(16 * 1024 * 1024, 'x');
    ASSERT_TRUE(
        deaf.send("putFile big.bin " + std::to_string(bytes.size()) + " 644 1200000000\n" + bytes));
    ASSERT_EQ(deaf.finalReply(), "OK file stored");
    ASSERT_TRUE(deaf.send("createImage\n"));
    ASSERT_TRUE(harness.waitForLog("Server::createISOImage()"));

    const std::string closed = "takes no output: connection closed";
    // The buffers between the image and the client fill within moments; until then a move of
    // the clock only finds a write that is still making progress.
    bool letGo = false;
    for (int turn = 0; turn < 10 && !letGo; turn++) {
        ASSERT_FALSE(harness.readLog().find(closed) != std::string::npos) << "before any move";
        ASSERT_EQ(moveClock(*control, 61).rfind("OK clock offset", 0), 0u);
        letGo = harness.waitForLog(closed, 3000);
    }
    EXPECT_TRUE(letGo) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("Server::~Server terminated"));
    EXPECT_EQ(control->command("noop").back(), "OK ");
}
