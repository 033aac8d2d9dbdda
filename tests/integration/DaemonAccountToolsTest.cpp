// End-to-end tests of the account tools: the executable started as REVozorir or ZUVoraredo.
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"

using riz_test::Harness;
using riz_test::ProgramResult;

// Runs the daemon's own executable under other program names and checks what the account tools
// print, how they exit and what they leave in the accounts file. That file is the state the steps
// share: SetUp creates it empty with mode 0600, runTool feeds the password through standard input,
// and storedHash reads the result back. Stored hashes are salted, so tests check them with
// accountPasswordMatches instead of against a fixed string.
class DaemonAccountToolsTest : public ::testing::Test {
protected:
    void SetUp() override { harness.writeFile("etc/accounts", "", 0600); }

    ProgramResult runTool(const std::string& name, const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        // The same binary is run each time; only the last argument, the name it sees as argv[0],
        // differs.
        return harness.runProgram(Harness::daemonPath(), arguments, input, name);
    }
    std::string accounts() { return harness.readFile("etc/accounts"); }
    static std::string hash(const char* password) { return hashAccountPassword(password).cStr(); }
    // The hash stored for id in the accounts file ("" when it has no line).
    std::string storedHash(const std::string& id) {
        for (const std::string& line : riz_test::splitLines(accounts())) {
            // The colon belongs to the prefix, so looking up "bob" does not stop at a line for
            // "bobby".
            if (line.rfind(id + ":", 0) != 0) continue;
            // For "bob:HASH:" the search starts at index 4, finds the second colon at 8, and the
            // length is 8 - 3 - 1 = 4.
            size_t end = line.find(':', id.size() + 1);
            return line.substr(id.size() + 1, end - id.size() - 1);
        }
        return "";
    }

    Harness harness;
};

TEST_F(DaemonAccountToolsTest, TheProgramNameChoosesTheTool) {
    struct Case {
        const char* argv0;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"/usr/sbin/REVozorir", 1, "Usage: /usr/sbin/REVozorir <userid>\n"},
        {"ZUVoraredo", 1, "Usage: ZUVoraredo <userid>\n"},
        // The test is on the end of the name: these start the daemon, which refuses the option.
        {"/usr/sbin/REVozorir.old", 0, "RIZedezuv Pro 2.7.3d\n"},
        {"ZUVoraredo2", 0, "RIZedezuv Pro 2.7.3d\n"},
    };
    for (const Case& c : cases) {
        // The expected status also picks the arguments: a tool gets none and must print its usage
        // with status 1, while the daemon gets an unknown option so that it prints its text and
        // ends.
        ProgramResult result = runTool(
            c.argv0, c.status == 1 ? std::vector<std::string>{} : std::vector<std::string>{"-x"});
        EXPECT_EQ(result.exitStatus, c.status) << c.argv0;
        // Only the start is compared, because the daemon prints more after its version line.
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << c.argv0;
    }
}

TEST_F(DaemonAccountToolsTest, AddStoresTheHashOfTheTypedLine) {
    ProgramResult result = runTool("ZUVoraredo", {"alice"}, "secret\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out, "Enter password for alice: ");
    // The strongest hash the system offers, salted: "$id$salt$hash".
    std::string stored = storedHash("alice");
    EXPECT_EQ(stored.rfind("$", 0), 0u) << accounts();
    EXPECT_TRUE(accountPasswordMatches("secret", stored.c_str()));
    EXPECT_FALSE(accountPasswordMatches("secreT", stored.c_str()));
    // Comparing the whole file pins the layout: id, hash, an empty third field and a single line.
    EXPECT_EQ(accounts(), "alice:" + stored + ":\n");
}

// Every character counts: the old hash took only the first 8, and the tool kept only 18.
TEST_F(DaemonAccountToolsTest, AddKeepsEveryCharacterOfALongLine) {
    ProgramResult result = runTool("ZUVoraredo", {"bob"}, "abcdefghijklmnopqrstuvwxyz\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    std::string stored = storedHash("bob");
    EXPECT_TRUE(accountPasswordMatches("abcdefghijklmnopqrstuvwxyz", stored.c_str()));
    // These are the first 18 and the first 8 letters of the password; either would match if the
    // rest had been cut off.
    EXPECT_FALSE(accountPasswordMatches("abcdefghijklmnopqr", stored.c_str()));
    EXPECT_FALSE(accountPasswordMatches("abcdefgh", stored.c_str()));
    ProgramResult tooLong = runTool("ZUVoraredo", {"carol"}, std::string(2000, 'p') + "\n");
    EXPECT_EQ(tooLong.exitStatus, 1);
    EXPECT_EQ(tooLong.out, "Enter password for carol: The password is too long.\n");
    // A refused password must leave no entry behind.
    EXPECT_EQ(storedHash("carol"), "");
}

TEST_F(DaemonAccountToolsTest, AddRefusesAnExistingId) {
    ASSERT_EQ(runTool("ZUVoraredo", {"alice"}, "secret\n").exitStatus, 0);
    ProgramResult again = runTool("ZUVoraredo", {"alice"}, "other\n");
    EXPECT_EQ(again.exitStatus, 1);
    // The prompt comes before the refusal, so the id is reported as taken only after it.
    EXPECT_EQ(again.out, "Enter password for alice: ID already in use.\n");
    EXPECT_TRUE(accountPasswordMatches("secret", storedHash("alice").c_str()));
    // One line means the second run neither replaced the entry nor appended a duplicate.
    EXPECT_EQ(riz_test::splitLines(accounts()).size(), 1u);
}

TEST_F(DaemonAccountToolsTest, PasswordToolReplacesTheHashAndKeepsTheAddress) {
    // The second entry shows that replacing one hash keeps the neighbouring line and the order.
    harness.writeFile("etc/accounts",
                      "carol:" + hash("old") + ":carol@example.org\ndave:" + hash("x") + ":\n",
                      0600);
    ProgramResult result = runTool("REVozorir", {"carol"}, "new\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out, "Enter new password for carol: ");
    std::string dave = storedHash("dave");
    std::string carol = storedHash("carol");
    EXPECT_TRUE(accountPasswordMatches("new", carol.c_str()));
    EXPECT_EQ(accounts(), "carol:" + carol + ":carol@example.org\ndave:" + dave + ":\n");
}

TEST_F(DaemonAccountToolsTest, MissingPasswordLineFails) {
    // Empty input is end of file at once, not an empty typed line.
    ProgramResult result = runTool("ZUVoraredo", {"erin"}, "");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(accounts(), "");
}
