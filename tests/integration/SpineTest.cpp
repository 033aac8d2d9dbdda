// End-to-end tests of the spine: accept, first-line switch to the command protocol, greeting,
// connection limit and the command frame's basic replies.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

// The buffer starts zeroed and gethostname() gets one byte less than its size, so the name ends in
// a zero byte even if it was cut short.
std::string hostName() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return "unknown";
    return host;
}

// Compares whole lines and gives the first match. The result is signed so that -1 can stand for
// "not found" and be compared with other positions.
long indexOfLine(const std::vector<std::string>& lines, const std::string& line) {
    auto found = std::find(lines.begin(), lines.end(), line);
    return found == lines.end() ? -1 : static_cast<long>(found - lines.begin());
}

}  // namespace

// GoogleTest builds a new fixture object for each test, so settings added in one test do not reach
// the next. Configuration lines and the greeting are set before harness.start().
class SpineTest : public DaemonTest {};

// The greeting text deliberately lacks a final line end, to show that its last line is still sent
// as a complete INFO line.
TEST_F(SpineTest, GreetingNamesTheProductSendsTheGreetingFileAndConnects) {
    harness.setGreeting("Welcome to the test server\nsecond line without line end");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::vector<std::string> greeting;
    auto client = harness.openCommandConnection(&greeting);
    ASSERT_TRUE(client) << riz_test::joinLines(greeting);

    EXPECT_EQ(greeting.front(), "INFO RIZedezuv Pro 2.7.3d");
    long first = indexOfLine(greeting, "INFO Welcome to the test server");
    long second = indexOfLine(greeting, "INFO second line without line end");
    // Greater than 0 covers two cases: the line was found at all (not -1), and it comes after the
    // product line at index 0.
    ASSERT_GT(first, 0) << riz_test::joinLines(greeting);
    EXPECT_EQ(second, first + 1) << riz_test::joinLines(greeting);
    // The last index, size - 1, belongs to "OK connected", so the file's last line must be at size
    // - 2. In a greeting of four lines that is index 2.
    EXPECT_EQ(second, static_cast<long>(greeting.size()) - 2) << "greeting file comes last";
    EXPECT_EQ(greeting.back(), "OK connected");
}

// An unknown setting does not keep the daemon from starting: start() still succeeds, and the error
// shows only when a client asks for the command protocol.
TEST_F(SpineTest, ConfigurationErrorRefusesTheGreetingAndCloses) {
    harness.addConfigLine("noSuchSetting = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.connect();
    ASSERT_TRUE(client->sendLine("TUKP"));
    std::vector<std::string> lines = client->readUntilFinal();
    ASSERT_FALSE(lines.empty());
    // The expected text is built from this machine's host name and the harness's port, because the
    // reply points to the daemon's own web page.
    EXPECT_EQ(lines.back(), "ERR Server Configuration Error - see http://" + hostName() + ":" +
                                std::to_string(harness.port) + "/ for details");
    EXPECT_TRUE(client->waitForClose());
}

TEST_F(SpineTest, NoopEmptyLineAndQuit) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);

    // Comparing the whole vector also proves that no other line came before the final reply. The
    // blank after "OK" is part of the reply.
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    EXPECT_EQ(client->command(""), std::vector<std::string>{"ERR empty command"});
    // The connection goes on after a failed command.
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    EXPECT_EQ(client->command("quit"), std::vector<std::string>{"OK "});
    EXPECT_TRUE(client->waitForClose());
    EXPECT_TRUE(harness.waitForLog("connection terminated by client"));
}

TEST_F(SpineTest, UnknownCommandIsRefusedAndItsLineSaved) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("frobnicate one two"),
              std::vector<std::string>{"ERR unknown command"});
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});

    // The file name holds the daemon's process id, padded to at least four digits: 57 gives
    // "pid0057.000" and 12345 gives "pid12345.000".
    char name[64];
    std::snprintf(name, sizeof name, "log/lineStr/pid%04d.000", static_cast<int>(harness.pid()));
    std::string saved = harness.readFile(name);
    // The whole 1024-byte buffer is saved, not just the text. The command takes bytes 0 to 17, so
    // bytes 18 to 1023 must be zero.
    ASSERT_EQ(saved.size(), 1024u) << name;
    std::string line = "frobnicate one two";
    EXPECT_EQ(saved.substr(0, line.size()), line);
    EXPECT_EQ(saved.find_first_not_of('\0', line.size()), std::string::npos)
        << "the rest of the saved buffer is zero";
}

TEST_F(SpineTest, ControlCharactersEndTheConnectionButUtf8IsAccepted) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto utf8 = harness.openCommandConnection();
    ASSERT_TRUE(utf8);
    // The two bytes are one UTF-8 letter. Both are above 0x7F and so negative in a signed char,
    // where a simple "less than a blank" test would take them for control characters.
    EXPECT_EQ(utf8->command("noop \xC3\xA4"), std::vector<std::string>{"OK "});

    auto tab = harness.openCommandConnection();
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->command("noop\tnoop"),
              std::vector<std::string>{"ERR command contains control-characters"});
    EXPECT_TRUE(tab->waitForClose());
    // Only the offending connection ends.
    EXPECT_EQ(utf8->command("noop"), std::vector<std::string>{"OK "});
}

// The line is 1023 + 477 = 1500 bytes before its line end. The first part is "noop" padded with
// blanks, the second an unknown word, so the two replies show where the line was split.
TEST_F(SpineTest, LineOf1500BytesIsExecutedAsTwoCommands) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    std::string first = "noop" + std::string(1023 - 4, ' ');  // exactly one read's worth
    std::string rest = "bogus" + std::string(1500 - 1023 - 5, 'x');
    ASSERT_TRUE(client->sendLine(first + rest));
    EXPECT_EQ(client->readUntilFinal(), std::vector<std::string>{"OK "});
    EXPECT_EQ(client->readUntilFinal(), std::vector<std::string>{"ERR unknown command"});

    char name[64];
    std::snprintf(name, sizeof name, "log/lineStr/pid%04d.000", static_cast<int>(harness.pid()));
    std::string saved = harness.readFile(name);
    // Compares 478 bytes: the 477 of the second command and the zero after them, which shows that
    // the line end was not saved. A shorter file makes the comparison fail.
    EXPECT_EQ(saved.substr(0, rest.size() + 1), rest + std::string(1, '\0'))
        << "the second command starts at byte 1023";
}

TEST_F(SpineTest, ConnectionLimitLetsAWaitingClientInWhenAnotherLeaves) {
    harness.addConfigLine("maxOpenConnections = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto first = harness.openCommandConnection();
    ASSERT_TRUE(first);

    // This client is driven by hand, because its greeting cannot finish while the first one holds
    // the only place.
    auto second = harness.connect();
    ASSERT_TRUE(second->sendLine("TUKP"));
    std::string line;
    ASSERT_TRUE(second->readLine(line));  // its greeting has begun: it is counted and waits
    EXPECT_EQ(line, "INFO RIZedezuv Pro 2.7.3d");

    // The place must be given up only after the second client is known to be waiting; otherwise
    // the test would pass without any wait.
    EXPECT_EQ(first->command("quit"), std::vector<std::string>{"OK "});
    first->close();
    std::vector<std::string> rest = second->readUntilFinal();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "OK connected");
}

TEST_F(SpineTest, ConnectionLimitRefusesAfterWaitingInVain) {
    harness.addConfigLine("maxOpenConnections = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto first = harness.openCommandConnection();
    ASSERT_TRUE(first);

    auto second = harness.connect();
    ASSERT_TRUE(second->sendLine("TUKP"));
    // The refusal comes only after the server has waited for a free place, so the reply gets up to
    // 30 seconds.
    std::vector<std::string> lines = second->readUntilFinal(30000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR 1 users (the maximum) are already connected");
    EXPECT_TRUE(second->waitForClose());
    // The client that holds the place must not notice the refusal of the other.
    EXPECT_EQ(first->command("noop"), std::vector<std::string>{"OK "});
}

// Each client quits and sees its connection closed before the next one connects, so the accept
// order is certain.
TEST_F(SpineTest, ConnectionsAreNumberedInAcceptOrder) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (int i = 0; i < 3; i++) {
        auto client = harness.openCommandConnection();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->command("quit"), std::vector<std::string>{"OK "});
        EXPECT_TRUE(client->waitForClose());
    }
    // The log is read only once the third line is there; a copy taken earlier could lack it.
    ASSERT_TRUE(harness.waitForLog("Connection 3 accepted"));
    std::string log = harness.readLog();
    size_t one = log.find("Connection 1 accepted");
    size_t two = log.find("Connection 2 accepted");
    size_t three = log.find("Connection 3 accepted");
    // A missing line gives npos, the largest size_t, which would pass as "later" in the
    // comparisons below, so both positions are checked first.
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(log.find("Connection 4 accepted"), std::string::npos);
}

TEST_F(SpineTest, AConnectionThatFailsDoesNotDisturbTheNextOne) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    {
        auto silent = harness.connect();  // closes without a first line: its handler fails
        ASSERT_TRUE(silent->connected());
    }
    // Waiting here makes the silent connection number 1, so that "Connection 2 accepted" below can
    // only mean the client opened next.
    ASSERT_TRUE(harness.waitForLog("Connection 1 accepted"));
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("noop"), std::vector<std::string>{"OK "});
    // The failure may be logged before or after the second client's commands, so the test waits
    // for the line and does not expect it at a certain point.
    EXPECT_TRUE(harness.waitForLog(" L1 Exception: ")) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("Connection 2 accepted"));
}
