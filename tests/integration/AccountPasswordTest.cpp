// End to end: passwords. Guessing from one peer is slowed: after its first failures each check
// of that peer waits for a growing pause (the test lets the pause pass by moving the daemon's
// clock) for "login" against the accounts file, "login" through PAM, and the configuration
// editor; failures are logged at level 1 with the peer's address. Stored passwords count with
// every character, and an entry of the old form still logs in and is replaced by the strong
// form when the password is next set.
#include <crypt.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/StandInTools.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;

namespace {

using Lines = std::vector<std::string>;

// The old stored form: crypt with the fixed salt "zG", without the salt.
std::string oldFormHash(const char* password) {
    struct crypt_data area = {};
    const char* hashed = crypt_r(password, "zG", &area);
    return hashed ? std::string(hashed + 2) : std::string();
}

// Waits up to timeoutMs for the final reply of a command sent earlier.
std::string finalWithin(Client& client, int timeoutMs) {
    std::string line;
    while (client.readLine(line, timeoutMs)) {
        if (Client::isFinal(line)) return line;
    }
    return "no reply";
}

}  // namespace

class AccountPasswordTest : public DaemonTest {
protected:
    void SetUp() override { harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1"); }

    // A connection that moves the clock; it holds a session, so its own idle limit is long.
    std::unique_ptr<Client> clockControl() {
        auto control = harness.openCommandConnection();
        if (!control || control->command("newSession control").back() != "OK ") return nullptr;
        return control;
    }
    static bool moveClock(Client& control, int seconds) {
        return riz_test::moveClock(control, seconds).rfind("OK clock offset", 0) == 0;
    }
    std::unique_ptr<Client> loginClient() {
        auto client = harness.openCommandConnection();
        if (client && client->command("setProtocol 4").back() != "OK ") return nullptr;
        return client;
    }
    // Guesses of user's password from one connection; right is the password, refusal the
    // answer to a wrong one.
    void guessingIsSlowed(const char* user, const char* right, const char* refusal);
};

// Three wrong guesses cost nothing; the fourth waits five seconds, the next ten: a waiting
// check is answered only when the pause has passed, also a right password from that peer.
void AccountPasswordTest::guessingIsSlowed(const char* user, const char* right, const char* refusal) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = clockControl();
    ASSERT_TRUE(control);
    auto guesser = loginClient();
    ASSERT_TRUE(guesser);
    const std::string wrong = std::string("login ") + user + " guess";
    for (int i = 0; i < 3; i++) EXPECT_EQ(finalOf(guesser->command(wrong)), refusal);

    ASSERT_TRUE(guesser->sendLine(wrong));
    EXPECT_EQ(finalWithin(*guesser, 1000), "no reply") << "the fourth guess waits";
    ASSERT_TRUE(moveClock(*control, 5));
    EXPECT_EQ(finalWithin(*guesser, 15000), refusal);

    ASSERT_TRUE(guesser->sendLine(std::string("login ") + user + " " + right));
    EXPECT_EQ(finalWithin(*guesser, 1000), "no reply") << "the peer waits, whatever it sends";
    ASSERT_TRUE(moveClock(*control, 10));
    EXPECT_EQ(finalWithin(*guesser, 15000), "OK LOGIN completed");
    EXPECT_TRUE(harness.waitForLog(std::string(" L1 password check failed: login ") + user +
                                   " from 127.0.0.1: "))
        << harness.readLog();
}

TEST_F(AccountPasswordTest, LoginGuessesAgainstTheAccountsFileWaitForAGrowingPause) {
    harness.writeFile("etc/accounts", "", 0600);
    ASSERT_EQ(
        harness
            .runProgram(riz_test::Harness::daemonPath(), {"bob"}, "right-password\n", "ZUVoraredo")
            .exitStatus,
        0);
    guessingIsSlowed("bob", "right-password", "ERR Invalid password.");
}

TEST_F(AccountPasswordTest, LoginGuessesThroughPAMWaitForAGrowingPause) {
    harness.addConfigLine("PAM = on");
    std::string gate = harness.addTool("stand-in-gate", riz_test::pamGateScript);
    harness.addConfigLine("rootGatePath = " + gate);
    guessingIsSlowed("pamuser", "pamsecret", "ERR Could not authenticate with PAM");
}

TEST_F(AccountPasswordTest, EditorGuessesWaitWithoutHoldingTheEditor) {
    harness.writeFile("etc/password", "secret\n", 0600);
    harness.writeFile("http/config/general.html",
                      "<html><body>\n<p>note:<!-- passwordError --></p>\n</body></html>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = clockControl();
    ASSERT_TRUE(control);
    const std::string body = "password=guess&maxOpenSessions=4";
    const std::string form =
        "POST /config/general.html HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    std::string line;
    for (int i = 0; i < 3; i++) {
        Client guess(harness.port);
        ASSERT_TRUE(guess.sendRaw(form));
        ASSERT_TRUE(guess.readLine(line));
        EXPECT_EQ(line, "HTTP/1.0 200 OK\r");
    }
    Client waiting(harness.port);
    ASSERT_TRUE(waiting.sendRaw(form));
    EXPECT_FALSE(waiting.readLine(line, 1000)) << "the fourth guess waits: " << line;
    // Meanwhile the editor's pages are served.
    Client reader(harness.port);
    ASSERT_TRUE(reader.sendRaw("GET /config/general.html HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(reader.readLine(line));
    EXPECT_EQ(line, "HTTP/1.0 200 OK\r");
    ASSERT_TRUE(moveClock(*control, 5));
    ASSERT_TRUE(waiting.readLine(line, 15000));
    EXPECT_EQ(line, "HTTP/1.0 200 OK\r");
    EXPECT_TRUE(harness.waitForLog(
        " L1 password check failed: configuration editor from 127.0.0.1: Invalid password"))
        << harness.readLog();
}

// The old hash took the first 8 characters only: a password that differs after them was
// accepted.
TEST_F(AccountPasswordTest, EveryCharacterOfAPasswordCounts) {
    harness.writeFile("etc/accounts", "", 0600);
    ASSERT_EQ(harness
                  .runProgram(riz_test::Harness::daemonPath(), {"carol"}, "abcdefgh-first\n",
                              "ZUVoraredo")
                  .exitStatus,
              0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = loginClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(finalOf(client->command("login carol abcdefgh-other")), "ERR Invalid password.");
    EXPECT_EQ(finalOf(client->command("login carol abcdefgh-first")), "OK LOGIN completed");
    // A new password set by the client counts whole as well.
    EXPECT_EQ(finalOf(client->command("changePassword 12345678-second")), "OK ");
    EXPECT_EQ(harness.readFile("etc/accounts").find(oldFormHash("12345678-second")),
              std::string::npos);
    auto next = loginClient();
    ASSERT_TRUE(next);
    EXPECT_EQ(finalOf(next->command("login carol 12345678-other")), "ERR Invalid password.");
    EXPECT_EQ(finalOf(next->command("login carol 12345678-second")), "OK LOGIN completed");
}

// An account written by an older installation logs in with its password; setting the password
// replaces the entry by the strong form, which the old check would not accept.
TEST_F(AccountPasswordTest, AnOldEntryLogsInAndIsUpgradedWhenThePasswordIsSet) {
    harness.writeFile("etc/accounts", "dave:" + oldFormHash("oldpass") + ":dave@example.org\n",
                      0600);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = loginClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(finalOf(client->command("login dave wrong")), "ERR Invalid password.");
    EXPECT_EQ(finalOf(client->command("login dave oldpass")), "OK LOGIN completed");
    EXPECT_EQ(finalOf(client->command("changePassword newpass-long")), "OK ");
    std::string file = harness.readFile("etc/accounts");
    EXPECT_EQ(file.rfind("dave:$", 0), 0u) << file;
    EXPECT_NE(file.find(":dave@example.org\n"), std::string::npos) << file;
    auto next = loginClient();
    ASSERT_TRUE(next);
    EXPECT_EQ(finalOf(next->command("login dave oldpass")), "ERR Invalid password.");
    EXPECT_EQ(finalOf(next->command("login dave newpass-long")), "OK LOGIN completed");
}
