// End-to-end tests of the command set on the real daemon: login against the accounts file and
// through a stand-in root gate, account creation with a stand-in mail program, project files
// saved, listed and loaded, the export tree listings, options set and reset, anonymous use off.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/StandInTools.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

using Lines = std::vector<std::string>;

// A mail program that keeps its arguments and its standard input beside itself.
const char recordingMail[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
    "cat > \"$0.stdin\"\n"
    "exit 0\n";

// Reads all of its input before failing, so the sender can write the whole message and the exit
// status 3 is the only sign of failure.
const char failingMail[] =
    "#!/bin/sh\n"
    "cat > /dev/null\n"
    "exit 3\n";

// Builds one record of the accounts file, newline included, so records can simply be joined. With
// an empty extra field the line still ends in a colon, as in "bob:<hash>:".
std::string accountLine(const char* id, const char* password, const char* extra) {
    return std::string(id) + ":" + hashAccountPassword(password).cStr() + ":" + extra + "\n";
}

}  // namespace

class CommandsEndToEndTest : public DaemonTest {
protected:
    // Starts the daemon with the accounts of alice and bob and opens a connection with
    // protocol version 4 (percent-encoded arguments, checked logins).
    std::unique_ptr<Client> startAndConnect() {
        // Kept as written, so that a test can later check that bob's record was not touched by a
        // change to another account.
        bobLine = accountLine("bob", "b0bsPassword", "");
        harness.writeFile("etc/accounts",
                          accountLine("alice", "wonder", "alice@example.org") + bobLine);
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // recorded here, and the null pointer makes the caller's ASSERT_TRUE(client) end the test.
        if (!harness.start()) {
            ADD_FAILURE() << harness.lastError();
            return nullptr;
        }
        auto client = harness.openCommandConnection();
        if (client) {
            // The tests rely on this step for arguments such as "holiday%202026", which must
            // arrive as one argument with a space.
            EXPECT_EQ(client->command("setProtocol 4"), Lines{"OK "});
        }
        return client;
    }
    std::string bobLine;  // bob's line of the accounts file
};

TEST_F(CommandsEndToEndTest, LoginAgainstTheAccountsFile) {
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("login bob b0bsPassword"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(client->command("login bob wrong"), Lines{"ERR Invalid password."});
    EXPECT_EQ(client->command("login carol b0bsPassword"), Lines{"ERR Unknown user."});
    EXPECT_EQ(client->command("login bob"), Lines{"ERR error in command"});
    // Waiting for the masked line comes first: the search for the absent password below would also
    // succeed on a log that has not been written yet.
    EXPECT_TRUE(harness.waitForLog("login bob xxxx"));
    EXPECT_EQ(harness.readLog().find("b0bsPassword"), std::string::npos) << "password in the log";

    // A changed password keeps the address and works for the next login.
    EXPECT_EQ(client->command("login alice wonder"), Lines{"OK LOGIN completed"});
    // The command names no user, so it acts on the login just before it. The failed attempts for
    // bob and carol must not matter here.
    EXPECT_EQ(client->command("changePassword land"), Lines{"OK "});
    std::vector<std::string> lines = riz_test::splitLines(harness.readFile("etc/accounts"));
    ASSERT_EQ(lines.size(), 2u);
    // rfind() with position 0 matches only at the start of the string, so this is a prefix test.
    // The hash itself is not compared, only that the field begins with "$".
    EXPECT_EQ(lines[0].rfind("alice:$", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(":alice@example.org"), std::string::npos) << lines[0];
    // splitLines() drops the newline that bobLine ends with, so it is added back for an exact
    // comparison.
    EXPECT_EQ(lines[1] + "\n", bobLine);
    EXPECT_EQ(client->command("login alice land"), Lines{"OK LOGIN completed"});
    // The old password must fail, which shows that the record was replaced and not merely added
    // to.
    EXPECT_EQ(client->command("login alice wonder"), Lines{"ERR Invalid password."});
}

TEST_F(CommandsEndToEndTest, LoginThroughTheRootGateWhenPAMIsOn) {
    std::string gate = harness.addTool("stand-in-gate", riz_test::pamGateScript);
    // The accounts file holds only alice and bob, so a successful login of pamuser has to come
    // from the gate.
    harness.addConfigLine("PAM = on");
    harness.addConfigLine("rootGatePath = " + gate);
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("login pamuser wrong"), Lines{"ERR Could not authenticate with PAM"});
    EXPECT_EQ(client->command("login pamuser pamsecret"), Lines{"OK LOGIN completed"});
    // Without a login this command answers "ERR Not logged in.", so the OK shows that the
    // connection really has a user now.
    EXPECT_EQ(client->command("saveProject p"), Lines{"OK "}) << "logged in after PAM";
    EXPECT_EQ(harness.readLog().find("pamsecret"), std::string::npos) << "password in the log";
}

TEST_F(CommandsEndToEndTest, NewAccountMailsTheGeneratedPassword) {
    std::string mail = harness.addTool("mail", recordingMail);
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("newAccount log x@example.org"), Lines{"ERR reserved user name"});
    EXPECT_EQ(client->command("newAccount a-b x@example.org"), Lines{"ERR invalid user name"});
    EXPECT_EQ(client->command("newAccount bob x@example.org"), Lines{"ERR ID already in use."});
    EXPECT_FALSE(harness.fileExists("bin/mail.args")) << "mail sent for a refused account";

    EXPECT_EQ(client->command("newAccount carol carol%20c@example.org"), Lines{"OK added"});
    EXPECT_EQ(harness.readFile("bin/mail.args"),
              "-s\nquillomat Account\n--\ncarol c@example.org\n");
    std::string body = harness.readFile("bin/mail.stdin");
    const std::string prefix = "User: carol, Password: ";
    // This has to be fatal: substr() below throws if the body is shorter than the prefix.
    ASSERT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
    // The prefix is 23 characters long, so the password is taken from positions 23 to 30. Were the
    // body to end earlier, the count of capital letters below would fall short of 8.
    std::string password = body.substr(prefix.size(), 8);
    EXPECT_EQ(std::count_if(password.begin(), password.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; }),
              8)
        << body;
    // Logging in with the mailed text proves that the stored hash belongs to the password the user
    // was sent.
    EXPECT_EQ(client->command("login carol " + password), Lines{"OK LOGIN completed"});
}

TEST_F(CommandsEndToEndTest, FailedMailLeavesNoAccount) {
    harness.addTool("mail", failingMail);
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    // Read after the start, so the comparison covers just what the refused command does to the
    // file.
    std::string before = harness.readFile("etc/accounts");
    EXPECT_EQ(client->command("newAccount dave d@example.org"),
              Lines{"ERR Sending an eMail to d@example.org failed."});
    EXPECT_EQ(harness.readFile("etc/accounts"), before);
}

TEST_F(CommandsEndToEndTest, ProjectsAreSavedListedAndLoaded) {
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("saveProject holiday"), Lines{"ERR Not logged in."});
    EXPECT_EQ(client->command("login alice wonder"), Lines{"OK LOGIN completed"});
    // From here commands are recorded into the project instead of carried out, which is why mkdir
    // and add succeed with no session open. The list command ends the recording, gets its own
    // normal answer and is not saved.
    EXPECT_EQ(client->command("saveProject holiday%202026"), Lines{"OK "});
    EXPECT_EQ(client->command("mkdir photos 755 0"), Lines{"OK "});
    EXPECT_EQ(client->command("add photos/beach.jpg"), Lines{"OK "});
    EXPECT_EQ(client->command("list /").back(), "OK list done");
    // The recording has ended: this mkdir is a real command again (no session is open).
    EXPECT_NE(client->command("mkdir photos 755 0"), Lines{"OK "});
    EXPECT_EQ(harness.readFile("projects/alice/holiday 2026"),
              "mkdir photos 755 0\nadd photos/beach.jpg\n");

    Lines listed = client->command("listProjects");
    ASSERT_EQ(listed.size(), 2u);
    // Only the start of the line is compared; what follows the three zeros is left open.
    EXPECT_EQ(listed[0].rfind("HINT holiday%202026 0 0 0 ", 0), 0u) << listed[0];
    EXPECT_EQ(listed[1], "OK ");
    EXPECT_EQ(client->command("loadProject holiday%202026"),
              (Lines{"HINT mkdir photos 755 0", "HINT add photos/beach.jpg", "OK "}));
    EXPECT_EQ(client->command("loadProject ../bob/x"), Lines{"ERR file name contains /../"});
}

TEST_F(CommandsEndToEndTest, ListAndStatShowTheExportTree) {
    harness.writeFile("export/music/one", "1");
    harness.writeFile("export/music/two kb", std::string(1025, 'x'));
    harness.writeFile("export/music/empty", "");
    auto client = startAndConnect();
    ASSERT_TRUE(client);

    Lines listed = client->command("LIST music");
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed.back(), "OK list done");
    // Directory order is not fixed, so the final reply is removed and the rest sorted. "f 1 one"
    // sorts before "f 1025" because a space comes before a digit.
    listed.pop_back();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Lines{"HINT f 0 empty", "HINT f 1 one", "HINT f 1025 two%20kb"}));

    Lines stat = client->command("stat music");
    ASSERT_EQ(stat.size(), 2u);
    EXPECT_EQ(stat[0].rfind("HINT d ", 0), 0u) << stat[0];
    // substr() runs to the end of the line, so the size must be the last item; the fields before
    // it are not compared.
    EXPECT_EQ(stat[0].substr(stat[0].find(" treeSizeKB ")), " treeSizeKB 31000000003");
    EXPECT_EQ(client->command("stat music/one"), (Lines{"HINT f 1", "OK "}));
    EXPECT_EQ(client->command("stat music/../../etc"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(client->command("stat nothing"), Lines{"ERR does not exist"});
    EXPECT_EQ(client->command("list music/one"), Lines{"ERR not a directory"});
}

TEST_F(CommandsEndToEndTest, OptionsAreSetCheckedAndReset) {
    // Sets the limit that the first three rows probe: 0 and 4 are refused, 3 is accepted.
    harness.addConfigLine("maxCopies = 3");
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    struct Case {
        const char* line;
        const char* reply;
    };
    // The rows run in order over one connection, so a setting made by one row is still in force
    // for the next.
    const Case cases[] = {
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies 4", "ERR missing or invalid argument"},
        {"setCopies 3", "OK "},
        {"setSpeed 99", "OK "},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setVolumeID My%20Disc", "OK "},
        {"setMedium CD-RW", "OK "},
        {"setMedium",
         "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"},
        {"setjoliet", "OK "},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"resetOptions", "OK "},
        {"system Linux 6.1", "OK "},
        {"user noID tester", "OK "},
        {"client quillodesk 3", "OK "},
        {"listWriters", "OK "},
        {"setWriter 1%20SIM", "OK "},
        {"burnSession", "ERR no open session"},
        {"setAcceptMedium", nullptr},  // unanswered outside a wait
        {"noop", "OK "},
    };
    for (const Case& c : cases) {
        // command() would wait here for a reply that never comes. A stray error would instead be
        // read as the answer to the following noop and fail that row.
        if (c.reply == nullptr) {
            ASSERT_TRUE(client->sendLine(c.line));
            continue;
        }
        Lines lines = client->command(c.line);
        ASSERT_FALSE(lines.empty()) << c.line;
        // Only the final reply counts, so a command such as listWriters may send other lines
        // before it.
        EXPECT_EQ(lines.back(), c.reply) << c.line;
    }
}

TEST_F(CommandsEndToEndTest, AnonymousUseOffAdmitsOnlyTheIntroduction) {
    harness.addConfigLine("anonymousUse = off");
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("noop"), Lines{"ERR Anonymous use is not permitted."});
    EXPECT_EQ(client->command("list /"), Lines{"ERR Anonymous use is not permitted."});
    // The introduction commands pass before any login, as does the setProtocol sent by
    // startAndConnect(), while noop and list are refused until bob has logged in.
    EXPECT_EQ(client->command("system Linux"), Lines{"OK "});
    EXPECT_EQ(client->command("user k n"), Lines{"OK "});
    EXPECT_EQ(client->command("login bob b0bsPassword"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    EXPECT_EQ(client->command("list /").back(), "OK list done");
}

TEST_F(CommandsEndToEndTest, BurnSessionReservingOfflineAnswersFirstAndThenStaysSilent) {
    auto client = startAndConnect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("burnSession"), Lines{"ERR no open session"});
    EXPECT_EQ(client->command("login alice wonder"), Lines{"OK LOGIN completed"});
    ASSERT_EQ(client->command("newSession disc").back().rfind("OK", 0), 0u);
    // A writer that does not exist makes every job fail at once.
    EXPECT_EQ(client->command("setWriter nosuch"), Lines{"OK "});
    // A job closes the session it was given, also when it fails at once; it opens again.
    EXPECT_EQ(client->command("burnSession multi").back(), "ERR Writer \"nosuch\" not available!");
    // The refusal shows that the failed job closed the session; the same mkdir succeeds below once
    // the session is open again.
    EXPECT_EQ(client->command("mkdir d 755 0"), Lines{"ERR no open session"});
    ASSERT_EQ(client->command("openSession disc").back(), "OK ");
    EXPECT_EQ(client->command("setWriter nosuch"), Lines{"OK "});
    EXPECT_EQ(client->command("mkdir d 755 0"), Lines{"OK directory created"});

    // The reply comes before the job's outcome is known, so the missing writer does not show here,
    // unlike in the burn above.
    EXPECT_EQ(client->command("burnSession --RESERVEWRITEROFFLINE"),
              Lines{"OK reserving and burning offline"});
    // From now on the client hears nothing, not even the job's error or a later reply.
    ASSERT_TRUE(client->sendLine("noop"));
    ASSERT_TRUE(client->sendLine("quit"));
    Lines discarded;
    // Collects whatever arrives until the connection closes. An empty result covers the job's
    // error and the replies to noop and quit alike.
    EXPECT_TRUE(client->waitForClose(riz_test::Client::defaultTimeoutMs, &discarded));
    EXPECT_EQ(discarded, Lines{});
    EXPECT_TRUE(harness.waitForLog("exception: Writer \"nosuch\" not available!"));
    EXPECT_TRUE(harness.openCommandConnection()) << "the server goes on serving";
}
