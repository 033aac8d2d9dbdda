// End to end: the job history file "log/sessions" as the job record writes it and as the next
// start of the server reads it back. Texts a client chooses (its user words, with blanks or line
// feeds) stay one word of one line, so every job survives a restart and no client can add a
// history entry of its own; a failed job records what it would have written.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/StatusPageChecks.h"

using riz_test::cellOf;
using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::putFile;
using riz_test::table;

namespace {

const char* const statusPage =
    "<html>\n<head>\n<title>Status</title>\n</head>\n<body>\n"
    "<table id=\"statistics\">\n<!-- statistics -->\n</table>\n"
    "<table id=\"sessions\">\n<!-- sessions -->\n</table>\n"
    "</body>\n</html>\n";

const char* const dictionary = "colorTableCellBackground = #E8E8F0\n";

// The words of a line, split at blanks as the history reader splits them.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = line.find(' ', at);
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

class HistoryFileTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.setEnv("SIMDRIVE_RATE", "0");
        ASSERT_EQ(ctl({"init"}), 0);
        harness.writeFile("http/status.html", statusPage);
        harness.writeFile("http/messages", dictionary);
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments)
            .exitStatus;
    }

    std::string statusPageText() {
        Client client(harness.port);
        if (!client.connected() ||
            !client.sendRaw("GET /status.html HTTP/1.0\r\nHost: localhost\r\n\r\n"))
            return "";
        std::vector<std::string> lines;
        client.waitForClose(Client::defaultTimeoutMs, &lines);
        return riz_test::joinLines(lines);
    }

    // An anonymous client that describes itself with the user words, writes one small file to
    // the CD writer and returns the final reply of its burn.
    std::string burnAs(const std::string& userWords, const std::string& bytes = "data\n",
                       const std::string& project = "setProjectInfo - - - -") {
        auto client = harness.openCommandConnection();
        if (!client) return "no connection";
        for (const std::string& command :
             {std::string("setProtocol 4"), "user " + userWords, std::string("newSession disc"),
              std::string("setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201."), project}) {
            std::string reply = client->command(command).back();
            if (reply.rfind("OK", 0) != 0) return command + ": " + reply;
        }
        std::string stored = putFile(*client, "a.txt", bytes);
        if (stored != "OK file stored") return stored;
        std::string reply = client->command("burnSession", 120000).back();
        client->command("quit");
        return reply;
    }
};

TEST_F(HistoryFileTest, ClientTextsCannotSplitOrForgeEntriesAndSurviveARestart) {
    harness.addConfigLine("askForProjectInfo = on");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // A user name with blanks (and project texts with blanks, a tab and a line feed),
    // and user words whose line feed would begin a line of its own claiming a terabyte written.
    ASSERT_EQ(burnAs("noID anna%20maria%20smith", "data\n",
                     "setProjectInfo Team%20A x%0Ay label%09tab %20two%20"),
              "OK cdrecord success")
        << harness.readLog();
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    ASSERT_EQ(burnAs("x%0A20991231%2000:00:00%20mallory%20a%20b%201000000000000%20S%20OK%0A y"),
              "OK cdrecord success")
        << harness.readLog();

    std::vector<std::string> lines = riz_test::splitLines(harness.readFile("log/sessions"));
    ASSERT_EQ(lines.size(), 2u) << harness.readFile("log/sessions");
    for (const std::string& line : lines) {
        std::vector<std::string> words = wordsOf(line);
        ASSERT_EQ(words.size(), 12u) << line;
        EXPECT_EQ(words[7], "OK") << line;
        EXPECT_NE(words[5], "1000000000000") << line;
    }
    EXPECT_NE(lines[0].find(" OK Team_A x\\x0Ay label\\x09tab _two_"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" unknown-anna_maria_smith "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" unknown-x\\x0A20991231_00:00:00_mallory_a_b_1000000000000_S_OK"),
              std::string::npos)
        << lines[1];

    ASSERT_EQ(harness.stop(), 0);
    // The next start is seen by its own "listening" line.
    ASSERT_EQ(::rename((harness.logDir + "/log").c_str(), (harness.root + "/first-log").c_str()),
              0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string page = statusPageText();
    // Both jobs came back, and nothing else: two sessions before this start, no gigabytes.
    std::string statistics = table(page, "statistics");
    EXPECT_NE(statistics.find(cellOf("Sessions") + cellOf("0") + cellOf("2")), std::string::npos)
        << statistics;
    EXPECT_NE(statistics.find(cellOf("GB written") + cellOf("0") + cellOf("0")), std::string::npos)
        << statistics;
    std::string history = table(page, "sessions");
    EXPECT_NE(history.find(cellOf("2")), std::string::npos) << history;
    EXPECT_EQ(history.find(cellOf("3")), std::string::npos) << history;
    EXPECT_NE(history.find("unknown-anna_maria_smith"), std::string::npos) << history;
    // The project texts came back as they were given.
    EXPECT_NE(
        history.find(cellOf("Team A") + cellOf("x\ny") + cellOf("label\ttab") + cellOf(" two ")),
        std::string::npos)
        << history;
    EXPECT_EQ(history.find(cellOf("20991231")), std::string::npos) << history;
}

TEST_F(HistoryFileTest, DataThatMayNotFitRecordsTheSessionsSize) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // A disc of 100 blocks (200 KB) and an upload of 300 KB.
    ASSERT_EQ(ctl({"insert", "0", "CD-R", "100"}), 0);
    std::string bytes(300 * 1024, 'x');
    EXPECT_EQ(burnAs("noID anna", bytes), "ERR may not fit") << harness.readLog();
    std::vector<std::string> lines = riz_test::splitLines(harness.readFile("log/sessions"));
    ASSERT_EQ(lines.size(), 1u) << harness.readFile("log/sessions");
    std::vector<std::string> words = wordsOf(lines[0]);
    ASSERT_EQ(words.size(), 8u) << lines[0];
    EXPECT_EQ(words[5], std::to_string(bytes.size())) << lines[0];
    EXPECT_EQ(words[7], "may_not_fit") << lines[0];
}
