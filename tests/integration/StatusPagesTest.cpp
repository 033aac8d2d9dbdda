// End to end: the status page of the real daemon while a job waits for a medium and while it
// writes on a simulated writer, then with the finished job in the history and the statistics;
// the history file read at start-up; the about page with the versions the tool checks found;
// and the status port's redirect to the status page on the server port.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/StatusPageChecks.h"

using riz_test::cellOf;
using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::table;

namespace {

// A status page with every placeholder, as the web root ships it, reduced to the tables.
const char* const statusPage =
    "<html>\n<head>\n<title>Status</title>\n</head>\n<body>\n"
    "<table id=\"connects\">\n<!-- connects -->\n</table>\n"
    "<table id=\"writers\">\n<!-- writers -->\n</table>\n"
    "<table id=\"store\">\n<!-- store -->\n</table>\n"
    "<table id=\"statistics\">\n<!-- statistics -->\n</table>\n"
    "<table id=\"sessions\">\n<!-- sessions -->\n</table>\n"
    "</body>\n</html>\n";

// The dictionary supplies the cell colour, so a cell is easy to find.
const char* const dictionary =
    "colorTableCellBackground = #E8E8F0\ncolorTableHeaderBackground = #C8C8E0\n"
    "anonymous = nobody\nTranslator(s) = Anna Translator\n";

}  // namespace

class StatusPagesTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.setEnv("SIMDRIVE_RATE", "0");
        bin = riz_test::Harness::binDir();
        ASSERT_EQ(ctl({"init"}), 0);
        harness.writeAccount("anna", "secret");
        harness.writeFile("http/status.html", statusPage);
        harness.writeFile("http/about.html", "<html><body>placeholder</body></html>\n");
        harness.writeFile("http/messages", dictionary);
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }

    // One web request on the given port; the whole answer (header lines and body).
    std::string request(int port, const std::string& text) {
        Client client(port);
        if (!client.connected() || !client.sendRaw(text)) return "";
        std::vector<std::string> lines;
        client.waitForClose(Client::defaultTimeoutMs, &lines);
        return riz_test::joinLines(lines);
    }
    std::string get(const std::string& uri) {
        return request(harness.port, "GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    }

    // Fetches the status page until its writers table contains text; the last page fetched.
    std::string waitForWriterState(const std::string& text) {
        std::string page;
        for (int i = 0; i < 600; i++) {
            page = get("/status.html");
            if (table(page, "writers").find(text) != std::string::npos) return page;
            usleep(50 * 1000);
        }
        return page;
    }

    std::unique_ptr<Client> session() {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4").back() != "OK ") return nullptr;
        if (client->command("login anna secret").back().rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession disc").back() != "OK ") return nullptr;
        return client;
    }

    std::string bin;
};

TEST_F(StatusPagesTest, StatusPageFollowsABurnFromReservationToHistory) {
    // One job from an earlier run of the server.
    harness.writeFile("log/sessions",
                      "20250101 10:00:00 bob x y 2147483648 z OK team_a team_b label files\n");
    ASSERT_EQ(ctl({"remove", "0"}), 0);  // the job waits for a medium
    ASSERT_TRUE(harness.start()) << harness.lastError();

    std::string idle = get("/status.html");
    ASSERT_NE(idle.find(" 200 "), std::string::npos) << idle;
    EXPECT_NE(table(idle, "connects").find(cellOf("0") + cellOf("10")), std::string::npos) << idle;
    EXPECT_NE(table(idle, "writers").find("SIMDRIVE"), std::string::npos) << idle;
    EXPECT_NE(table(idle, "writers").find("free"), std::string::npos) << idle;
    // The history file: its job is numbered 1 and counts before the start.
    std::string statistics = table(idle, "statistics");
    EXPECT_NE(statistics.find(cellOf("Sessions") + cellOf("0") + cellOf("1")), std::string::npos)
        << statistics;
    EXPECT_NE(statistics.find(cellOf("GB written") + cellOf("0") + cellOf("2")), std::string::npos)
        << statistics;
    EXPECT_NE(table(idle, "sessions").find(cellOf("1") + cellOf("20250101")), std::string::npos)
        << idle;
    EXPECT_NE(table(idle, "store").find("projects"), std::string::npos) << idle;

    auto client = session();
    ASSERT_TRUE(client);
    std::string bytes(2 << 20, 'x');
    ASSERT_TRUE(client->sendRaw("putFile data.bin " + std::to_string(bytes.size()) +
                                " 644 1200000000\n" + bytes));
    ASSERT_EQ(client->readUntilFinal().back(), "OK file stored");
    ASSERT_EQ(client->command("setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201.").back(), "OK ");
    ASSERT_TRUE(client->sendLine("burnSession"));

    // Waiting for the medium: reserved by the client, with the time left.
    std::string waiting = waitForWriterState("reserved");
    std::string writers = table(waiting, "writers");
    EXPECT_NE(writers.find("reserved by anna@127.0.0.1"), std::string::npos) << writers;
    EXPECT_TRUE(std::regex_search(writers, std::regex("<td[^>]*>\\d\\d:\\d\\d:\\d\\d</td>")))
        << writers;
    std::string connects = table(waiting, "connects");
    EXPECT_NE(connects.find(cellOf("1") + cellOf("10")), std::string::npos) << connects;
    EXPECT_NE(connects.find(cellOf("1") + cellOf("3")), std::string::npos) << connects;

    // Writing slowly enough to be seen.
    ASSERT_EQ(ctl({"speed", "1"}), 0);
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    std::string writing = waitForWriterState("writing (cdrecord)");
    EXPECT_TRUE(std::regex_search(table(writing, "writers"),
                                  std::regex("writing \\(cdrecord\\)</td><td[^>]*>&nbsp;\\d+%")))
        << table(writing, "writers");
    ASSERT_EQ(ctl({"speed", "0"}), 0);
    std::vector<std::string> reply = client->readUntilFinal(120000);
    ASSERT_EQ(reply.back(), "OK cdrecord success") << riz_test::joinLines(reply);

    std::string done = get("/status.html");
    EXPECT_NE(table(done, "writers").find("free"), std::string::npos) << done;
    statistics = table(done, "statistics");
    EXPECT_NE(statistics.find(cellOf("Sessions") + cellOf("1") + cellOf("2")), std::string::npos)
        << statistics;
    std::string history = table(done, "sessions");
    size_t second = history.find("<tr>" + cellOf("2"));
    size_t first = history.find("<tr>" + cellOf("1"));
    ASSERT_NE(second, std::string::npos) << history;
    EXPECT_LT(second, first) << "newest first: " << history;
    // The job record names the client's own user text and its address.
    EXPECT_NE(history.find("@127.0.0.1</td>", second), std::string::npos) << history;
    EXPECT_NE(history.find(">2 MB<", second), std::string::npos) << history;
    EXPECT_NE(history.find(">OK<", second), std::string::npos) << history;
}

TEST_F(StatusPagesTest, ClientTextsAreEscapedAndUsersHiddenWhenAsked) {
    harness.addConfigLine("showUsers = off");
    harness.writeFile("log/sessions",
                      "20250101 10:00:00 <script>x</script> x y 1024 z OK_<b> a b c d\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string page = get("/status.html");
    std::string history = table(page, "sessions");
    EXPECT_EQ(history.find("<script>"), std::string::npos) << history;
    EXPECT_EQ(history.find("script"), std::string::npos) << history;  // the user is hidden
    EXPECT_NE(history.find("nobody"), std::string::npos) << history;
    EXPECT_NE(history.find("OK &lt;b&gt;"), std::string::npos) << history;
}

TEST_F(StatusPagesTest, AboutPageShowsTheToolVersionsTheChecksFound) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string page = get("/about.html");
    ASSERT_NE(page.find(" 200 "), std::string::npos) << page;
    EXPECT_EQ(page.find("placeholder"), std::string::npos) << page;
    EXPECT_NE(page.find("RIZedezuv Pro 2.7.3d"), std::string::npos) << page;
    EXPECT_NE(page.find(cellOf("Anna Translator")), std::string::npos) << page;

    // The installed sox reports its version as "SoX v<version>" in its help.
    riz_test::ProgramResult sox = harness.runProgram("/usr/bin/sox", {"-h"});
    std::smatch found;
    std::string soxHelp = sox.out + sox.err;
    ASSERT_TRUE(std::regex_search(soxHelp, found, std::regex("SoX v(\\S+)"))) << soxHelp;
    EXPECT_NE(page.find("\">sox</a> " + found[1].str() + "</td>"), std::string::npos) << page;
    // The simulated writers' cdrecord speaks as wodim does: the page names wodim's version, not
    // the words of its copyright line that the tool check reads.
    riz_test::ProgramResult cdrecord = harness.runProgram(bin + "/cdrecord-dummy", {"-version"});
    std::smatch wodim;
    std::string cdrecordText = cdrecord.out + cdrecord.err;
    ASSERT_TRUE(std::regex_search(cdrecordText, wodim, std::regex("\nWodim (\\S+)")))
        << cdrecordText;
    EXPECT_NE(page.find("\">Wodim " + wodim[1].str() + "</a>"), std::string::npos) << page;
    EXPECT_EQ(page.find("Based on"), std::string::npos) << page;
    // The image builder runs as mkisofs, whose first line is made up; the page names the
    // program that it really is.
    riz_test::ProgramResult builder = harness.runProgram("/usr/bin/genisoimage", {"-version"});
    std::smatch genisoimage;
    std::string builderText = builder.out + builder.err;
    ASSERT_TRUE(std::regex_search(builderText, genisoimage, std::regex("genisoimage (\\S+)")))
        << builderText;
    EXPECT_NE(page.find("\">genisoimage " + genisoimage[1].str() + "</a>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("\">dvd+rw-tools</a> "), std::string::npos) << page;
}

TEST_F(StatusPagesTest, StatusPortRedirectsToTheStatusPageOnTheServerPort) {
    int statusPort = riz_test::Harness::freePort();
    harness.addConfigLine("statusPortNo = " + std::to_string(statusPort));
    harness.addConfigLine("debug = StatusServer");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); i++) {
        answer = request(statusPort, "GET /whatever HTTP/1.0\r\nHost: burner.example:99\r\n\r\n");
        if (answer.empty()) usleep(50 * 1000);  // the port thread may still be binding
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 301 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Location: http://burner.example:" + std::to_string(harness.port) +
                          "/status.html\r"),
              std::string::npos)
        << answer;
    // The port goes on after a request it cannot read.
    EXPECT_EQ(request(statusPort, "GET\r\n\r\n"), "");
    answer = request(statusPort, "HEAD / HTTP/1.0\r\nHost: 10.0.0.1\r\n\r\n");
    EXPECT_NE(
        answer.find("Location: http://10.0.0.1:" + std::to_string(harness.port) + "/status.html\r"),
        std::string::npos)
        << answer;
    EXPECT_TRUE(harness.waitForLog("Exception: URI expected")) << harness.readLog();
    EXPECT_TRUE(harness.waitForLog("Status-Request 3 terminated")) << harness.readLog();
}
