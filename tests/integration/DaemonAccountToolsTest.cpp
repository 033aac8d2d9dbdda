// End-to-end tests of the account tools: the executable started as REVozorir or ZUVoraredo.
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"

using riz_test::Harness;
using riz_test::ProgramResult;

class DaemonAccountToolsTest : public ::testing::Test {
protected:
    void SetUp() override { harness.writeFile("etc/accounts", "", 0600); }

    ProgramResult runTool(const std::string& name, const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        return harness.runProgram(Harness::daemonPath(), arguments, input, name);
    }
    std::string accounts() { return harness.readFile("etc/accounts"); }
    static std::string hash(const char* password) { return hashAccountPassword(password).cStr(); }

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
        ProgramResult result = runTool(
            c.argv0, c.status == 1 ? std::vector<std::string>{} : std::vector<std::string>{"-x"});
        EXPECT_EQ(result.exitStatus, c.status) << c.argv0;
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << c.argv0;
    }
}

TEST_F(DaemonAccountToolsTest, AddStoresTheHashOfTheTypedLine) {
    ProgramResult result = runTool("ZUVoraredo", {"alice"}, "secret\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out, "Enter password for alice: ");
    EXPECT_EQ(accounts(), "alice:" + hash("secret") + ":\n");
}

TEST_F(DaemonAccountToolsTest, AddKeepsOnlyTheFirst18CharactersOfALongLine) {
    ProgramResult result = runTool("ZUVoraredo", {"bob"}, "abcdefghijklmnopqrstuvwxyz\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(accounts(), "bob:" + hash("abcdefghijklmnopqr") + ":\n");
}

TEST_F(DaemonAccountToolsTest, AddRefusesAnExistingId) {
    ASSERT_EQ(runTool("ZUVoraredo", {"alice"}, "secret\n").exitStatus, 0);
    ProgramResult again = runTool("ZUVoraredo", {"alice"}, "other\n");
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.out, "Enter password for alice: ID already in use.\n");
    EXPECT_EQ(accounts(), "alice:" + hash("secret") + ":\n");
}

TEST_F(DaemonAccountToolsTest, PasswordToolReplacesTheHashAndKeepsTheAddress) {
    harness.writeFile("etc/accounts",
                      "carol:" + hash("old") + ":carol@example.org\ndave:" + hash("x") + ":\n",
                      0600);
    ProgramResult result = runTool("REVozorir", {"carol"}, "new\n");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out, "Enter new password for carol: ");
    EXPECT_EQ(accounts(), "carol:" + hash("new") + ":carol@example.org\ndave:" + hash("x") + ":\n");
}

TEST_F(DaemonAccountToolsTest, MissingPasswordLineFails) {
    ProgramResult result = runTool("ZUVoraredo", {"erin"}, "");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(accounts(), "");
}
