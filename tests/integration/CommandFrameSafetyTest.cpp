// End to end: the command frame keeps every command a command and answers each once. Lines a
// client pipelines while it waits (for a session slot here, the same reader serves the writer
// and medium waits) are kept for the command loop and never taken as wait answers, also when
// the data of an upload looks like one; a line of exactly 1023 bytes is one command; the
// files saved for unknown commands are bounded per day and in size; a job that cannot start
// still closes the session it was given, as the client expects.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::finalOf;

namespace {

const std::vector<std::string> okLine = {"OK "};

int filesIn(const std::string& directory) {
    int count = 0;
    if (DIR* dir = opendir(directory.c_str())) {
        while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

}  // namespace

class CommandFrameSafetyTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("verify = 0");
        ASSERT_TRUE(harness.simulateDrives());
    }
};

// While the second client waits for a session slot it sends its next commands at once: an
// upload whose data reads "cancel", and two more commands. None of it is a wait answer; every
// command gets its own final reply once the wait is over.
TEST_F(CommandFrameSafetyTest, LinesSentDuringAWaitStayCommands) {
    harness.addConfigLine("maxOpenSessions = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto first = harness.openCommandConnection();
    auto second = harness.openCommandConnection();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->command("newSession"), okLine);
    ASSERT_TRUE(second->sendLine("newSession"));
    std::string line;
    ASSERT_TRUE(second->readLine(line));
    ASSERT_EQ(line, "HINT rank 1");
    ASSERT_TRUE(second->sendRaw("putFile f.txt 7 644 0\ncancel\nclient one\nclient two\n"));
    // A part of a line must not be taken as an answer either.
    ASSERT_TRUE(second->sendRaw("cli"));
    ASSERT_EQ(first->command("closeSession"), okLine);
    ASSERT_TRUE(second->sendRaw("ent three\n"));

    std::vector<std::string> finals;
    for (int i = 0; i < 5; i++) finals.push_back(finalOf(second->readUntilFinal()));
    EXPECT_EQ(finals, (std::vector<std::string>{"OK ", "OK file stored", "OK ", "OK ", "OK "}));
    EXPECT_EQ(second->command("noop"), okLine);
    EXPECT_EQ(harness.readFile("spool/:unknown-0002/track001/f.txt"), "cancel\n");
}

// The line buffer holds 1023 bytes: a line of exactly that length, with "\n" or "\r\n", is one
// command with one reply, and the next line is read as it was sent.
TEST_F(CommandFrameSafetyTest, ALineOf1023BytesIsOneCommand) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    const std::string full = "client " + std::string(1023 - 7, 'x');
    const std::string withReturn = "client " + std::string(1022 - 7, 'y') + "\r";
    for (const std::string& text : {full, withReturn}) {
        ASSERT_TRUE(client->sendRaw(text + "\nvm\n"));
        EXPECT_EQ(client->readUntilFinal(), okLine) << text.size();
        EXPECT_EQ(client->readUntilFinal(), okLine) << text.size();
    }
    // A longer line is still two commands: its first 1023 bytes and the rest.
    EXPECT_EQ(client->command("client " + std::string(1100, 'z')), okLine);
    EXPECT_EQ(client->readUntilFinal(), std::vector<std::string>{"ERR unknown command"});
    EXPECT_EQ(client->command("noop"), okLine);
}

// A client sending unknown commands without end cannot fill the log file system: the lines are
// saved up to the day's number and the size limit, the rest only counted in the log.
TEST_F(CommandFrameSafetyTest, SavedUnknownLinesAreBounded) {
    struct Case {
        std::vector<std::string> settings;
        int sent, kept;
    } cases[] = {
        {{}, 150, 100},
        {{"maxSavedLinesPerDay = 5"}, 20, 5},
        {{"maxSavedLinesKBytes = 3"}, 20, 3},
    };
    for (const Case& c : cases) {
        riz_test::Harness own;
        for (const std::string& setting : c.settings) own.addConfigLine(setting);
        ASSERT_TRUE(own.start()) << own.lastError();
        auto client = own.openCommandConnection();
        ASSERT_TRUE(client);
        std::string lines;
        for (int i = 0; i < c.sent; i++) lines += "bogus" + std::to_string(i) + "\n";
        ASSERT_TRUE(client->sendRaw(lines));
        for (int i = 0; i < c.sent; i++) {
            ASSERT_EQ(client->readUntilFinal(), std::vector<std::string>{"ERR unknown command"})
                << i;
        }
        EXPECT_EQ(filesIn(own.logDir + "/lineStr"), c.kept) << c.sent;
        EXPECT_TRUE(own.waitForLog("saveLineStr(): limit reached, 1 lines not saved today"));
        EXPECT_EQ(client->command("noop"), okLine);
        EXPECT_EQ(own.stop(), 0);
    }
}

// A job that cannot even start (no such writer) has been given the session all the same: the
// session is closed afterwards, as after any job, and the client is told no otherwise.
TEST_F(CommandFrameSafetyTest, AJobThatCannotStartClosesItsSession) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession"), okLine);
    ASSERT_TRUE(client->sendRaw("putFile a.txt 1 644 0\na"));
    ASSERT_EQ(finalOf(client->readUntilFinal()), "OK file stored");
    ASSERT_EQ(client->command("setWriter nobody"), okLine);
    EXPECT_EQ(finalOf(client->command("burnSession")), "ERR Writer \"nobody\" not available!");
    EXPECT_EQ(client->command("putFileStart b.txt"),
              std::vector<std::string>{"ERR no open session"});
    // The session itself is kept and opens again.
    EXPECT_EQ(client->command("openSession"),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
}
