// End-to-end tests of the web routes of the server port: files and pages from the web root
// (304, HEAD, 301 for directories, 404 for "..", 501 for other methods), the Host header rule,
// the status page as the fallback index, the configuration form (wrong password, mismatching
// new passwords, a change saved with the file's comments kept, the reload deferred until the
// last command connection leaves), a CGI program, web-start arguments by GET and POST, and
// commands a client sends right behind its opening line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::DaemonTest;

namespace {

// The defaults stand for "no answer": after a failed connect the status stays 0 and complete stays
// false, so an expected status code fails the test instead of matching by chance.
struct Answer {
    int status = 0;
    std::string head;  // status line and header lines, each ending with CRLF
    std::string body;
    bool complete = false;  // the server closed the connection in time

    // Matches one whole line, case included. The leading CRLF rules out the status line, and the
    // trailing one rules out a mere prefix: "Location: /sub/" is not found in "Location: /sub/x".
    // It relies on head keeping the CRLF of its last line.
    bool hasHeader(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// Sends raw bytes as one connection's whole request and reads the answer up to the close.
Answer httpExchange(int port, const std::string& request) {
    Answer answer;
    int fd = riz_test::connectLoopback(port);
    if (fd < 0) return answer;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char block[4096];
    for (;;) {
        // The 20 seconds apply to each wait for more bytes, not to the whole exchange. A timeout
        // or a poll error leaves complete false, but what has arrived by then is still parsed
        // below.
        struct pollfd watch = {fd, POLLIN, 0};
        if (::poll(&watch, 1, 20000) <= 0) break;
        ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0) {
            // A read of 0 bytes is the orderly close by the server; a negative result is an error
            // and does not count as complete.
            answer.complete = n == 0;
            break;
        }
        received.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    // The empty line separates head and body. For "A\r\n\r\nB" end is 1: head gets "A\r\n" with
    // its own CRLF, and body starts at 5 with "B". Without an empty line everything received is
    // head, so a failing test can still print it.
    size_t end = received.find("\r\n\r\n");
    answer.head = received.substr(0, end == std::string::npos ? received.size() : end + 2);
    if (end != std::string::npos) answer.body = received.substr(end + 4);
    // The prefix is nine characters long and atoi stops at the blank behind the number: "HTTP/1.0
    // 404 Not Found" gives 404. Any other beginning leaves 0.
    if (received.compare(0, 9, "HTTP/1.0 ") == 0) answer.status = std::atoi(received.c_str() + 9);
    return answer;
}

// Each line in headers must bring its own CRLF, as the empty line that ends the request is added
// right behind them. By default no Host header is sent.
Answer get(int port, const std::string& uri, const std::string& headers = "",
           const std::string& method = "GET") {
    return httpExchange(port, method + " " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

// The length is counted in bytes of the body as given, so callers pass form fields already
// URL-encoded.
Answer post(int port, const std::string& uri, const std::string& body) {
    return httpExchange(port, "POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

}  // namespace

// Starts nothing itself: each test writes its files first and then starts the daemon.
class WebRoutesTest : public DaemonTest {};

TEST_F(WebRoutesTest, FilesPagesAndTheirStatusCodes) {
    harness.writeFile("http/data.txt", "plain data\n");
    harness.writeFile("http/page.html", "<html><body>root page</body></html>\n");
    harness.writeFile("http/sub/index.html", "<html><body>sub index</body></html>\n");
    harness.writeFile("http/status.html",
                      "<html><head><title>s</title></head><body>status page</body></html>\n");
    // Written one level above the web root, so the ".." requests below name a file that really
    // exists and their 404 means refused, not just absent.
    harness.writeFile("outside.html", "outside the web root\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    int port = harness.port;

    Answer file = get(port, "/data.txt");
    EXPECT_EQ(file.status, 200) << file.head;
    EXPECT_EQ(file.body, "plain data\n");
    EXPECT_TRUE(file.hasHeader("Content-Type: text/plain")) << file.head;
    EXPECT_NE(file.head.find("\r\nLast-Modified: "), std::string::npos);
    EXPECT_TRUE(file.complete);

    // A date years ahead of the file's makes it count as unchanged; the much older date in the
    // next request brings the full content again.
    Answer unchanged =
        get(port, "/data.txt", "If-Modified-Since: Fri, 01 Jan 2037 00:00:00 GMT\r\n");
    EXPECT_EQ(unchanged.status, 304) << unchanged.head;
    EXPECT_EQ(unchanged.body, "");
    Answer changed = get(port, "/data.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "plain data\n");

    Answer page = get(port, "/page.html");
    Answer head = get(port, "/page.html", "", "HEAD");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("root page"), std::string::npos);
    // HEAD must give the same status line and headers as GET, byte for byte, and leave out only
    // the body.
    EXPECT_EQ(head.head, page.head);
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(harness.waitForLog("\"HEAD /page.html HTTP/1.0\" 200 0"));

    Answer directory = get(port, "/sub");
    EXPECT_EQ(directory.status, 301);
    EXPECT_TRUE(directory.hasHeader("Location: /sub/")) << directory.head;
    EXPECT_NE(get(port, "/sub/").body.find("sub index"), std::string::npos);

    // Without an index page the status page answers for "/".
    Answer index = get(port, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("status page"), std::string::npos);
    Answer refreshing = get(port, "/status.html?interval=15");
    // The host and port are left out of both searches, since the request names no host; only the
    // interval, the scheme and the path with its query are fixed.
    EXPECT_NE(refreshing.body.find("content=\"15; url=http://"), std::string::npos)
        << refreshing.body;
    EXPECT_NE(refreshing.body.find("/status.html?interval=15\">"), std::string::npos);

    // The second path climbs out through a directory that exists (sub, web root, parent).
    // "page.html" names an existing page but lacks the leading "/".
    for (const char* uri : {"/../outside.html", "/sub/../../outside.html", "page.html", "/nothing"})
        EXPECT_EQ(get(port, uri).status, 404) << uri;
    // GET answers 200 for both of these paths, so the 501 comes from the method and not from the
    // path.
    EXPECT_EQ(get(port, "/", "", "PUT").status, 501);
    EXPECT_EQ(post(port, "/page.html", "a=b").status, 501);
}

TEST_F(WebRoutesTest, HostHeaderSelectsOnlyASafeSubdirectory) {
    harness.writeFile("http/page.html", "root page\n");
    harness.writeFile("http/example.org/page.html", "host page\n");
    harness.writeFile("page.html", "outside page\n");  // the parent of the web root
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // The three page.html files differ in content, so the body alone tells which directory was
    // used. Host ".." joined to the web root would give "outside page", and "../http/example.org"
    // would reach the real host directory; both must fall back to the root page. A port behind the
    // name is ignored.
    struct {
        const char* host;
        const char* page;
    } cases[] = {
        {"example.org", "host page\n"},
        {"example.org:8080", "host page\n"},
        {"other.example", "root page\n"},
        {"..", "root page\n"},
        {".", "root page\n"},
        {"../http/example.org", "root page\n"},
    };
    for (const auto& c : cases) {
        Answer answer = get(harness.port, "/page.html", std::string("Host: ") + c.host + "\r\n");
        EXPECT_EQ(answer.body, c.page) << c.host;
    }
    // The configuration directory is never reachable through the Host header.
    EXPECT_EQ(get(harness.port, "/config", "Host: ../etc\r\n").status, 404);
}

// Starts the daemon in SetUp, so the password, the configuration lines and the form page have to
// be written before that. If the start fails, the fatal assertion keeps the test body from
// running.
class WebConfigFormTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.writeFile("etc/password", "secret\n", 0600);
        // Placed directly above the setting that the tests change, so a save can be checked for
        // keeping both the comment and its position.
        harness.addConfigLine("# a comment of the administrator");
        harness.addConfigLine("maxOpenSessions = 4");
        // The fixed words "note:" and "sessions:" stand right before the placeholders, so a test
        // can tell an empty replacement from a filled one.
        harness.writeFile(
            "http/config/general.html",
            "<html><body>\n<p>note:<!-- passwordError --></p>\n"
            "<p>sessions:@maxOpenSessions@</p>\n<!-- showUsers -->\n</body></html>\n");
        ASSERT_TRUE(harness.start()) << harness.lastError();
        // Read after the start, so that a later difference can only come from a submit.
        configBefore = harness.readFile("etc/config");
    }

    Answer submit(const std::string& fields) {
        return post(harness.port, "/config/general.html", fields);
    }

    std::string configBefore;
};

TEST_F(WebConfigFormTest, RejectedSubmitsKeepTheFileAndShowTheNotes) {
    // Sends the same item fields as the save that succeeds in the next test, so the password alone
    // decides that nothing is written.
    Answer wrong = submit("password=wrong&maxOpenSessions=9&showUsers=off&waitForCD=12");
    // A rejected form is still a normal page: the outcome is in the note, not in the status code.
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("note:<font color=\"#FF0000\">Invalid password</font>"),
              std::string::npos)
        << wrong.body;
    // The page shows what was entered: the box is unchecked.
    EXPECT_NE(wrong.body.find("name=\"showUsers\" value=\"on\"> showUsers"), std::string::npos)
        << wrong.body;
    EXPECT_EQ(harness.readFile("etc/config"), configBefore);

    // The current password is right here, so the check of the two new ones is reached; it must
    // leave the password file alone as well.
    Answer mismatch =
        submit("password=secret&newPassword=one&newPassword2=two&maxOpenSessions=9&waitForCD=12");
    EXPECT_NE(mismatch.body.find("<font color=\"#FF0000\">Do not match</font>"), std::string::npos)
        << mismatch.body;
    EXPECT_EQ(harness.readFile("etc/config"), configBefore);
    EXPECT_EQ(harness.readFile("etc/password"), "secret\n");

    // The next page shows the file's values again, without notes.
    Answer later = get(harness.port, "/config/general.html");
    // The placeholder has been replaced by nothing: the paragraph closes right after "note:".
    EXPECT_NE(later.body.find("note:</p>"), std::string::npos) << later.body;
    EXPECT_NE(later.body.find("checked=\"checked\""), std::string::npos);
}

TEST_F(WebConfigFormTest, SavedChangeKeepsCommentsAndReloadsWhenTheLastConnectionLeaves) {
    // Must be open before the submit, since it is this connection that holds the reload back.
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    // The log may already tell of reloads, so the test compares counts instead of looking for the
    // text.
    size_t reloads = countOf(harness.readLog(), "Config::reload() started");

    Answer saved = submit("password=secret&maxOpenSessions=5&showUsers=off&waitForCD=12");
    EXPECT_NE(saved.body.find("note:<font color=\"#008000\">OK</font>"), std::string::npos)
        << saved.body;
    std::string config = harness.readFile("etc/config");
    // The line is rewritten in place and without blanks: "maxOpenSessions = 4" becomes
    // "maxOpenSessions=5", still right below the comment.
    EXPECT_NE(config.find("# a comment of the administrator\nmaxOpenSessions=5\n"),
              std::string::npos)
        << config;
    // One occurrence proves that the old line was replaced and no second one appended.
    EXPECT_EQ(countOf(config, "maxOpenSessions"), 1u) << config;
    EXPECT_NE(config.find("\nshowUsers=off\n"), std::string::npos) << config;
    EXPECT_NE(config.find("\nwaitForCD=12\n"), std::string::npos) << config;

    // A command connection is open: the new values wait for it to take effect, and the form
    // shows what the file holds (a second save must not write the old value back).
    EXPECT_NE(get(harness.port, "/config/general.html").body.find("sessions:5"), std::string::npos);
    EXPECT_EQ(countOf(harness.readLog(), "Config::reload() started"), reloads);

    client->sendLine("quit");
    client->waitForClose();
    client.reset();
    ASSERT_TRUE(harness.waitForLog("Server::~Server terminated"));
    bool reloaded = false;
    // Polls the log for up to about 15 seconds (150 times 100 ms) and stops at the first count
    // above the earlier one.
    for (int i = 0; i < 150 && !reloaded; i++) {
        reloaded = countOf(harness.readLog(), "Config::reload() started") > reloads;
        if (!reloaded) usleep(100 * 1000);
    }
    EXPECT_TRUE(reloaded);
    EXPECT_NE(get(harness.port, "/config/general.html").body.find("sessions:5"), std::string::npos);
}

TEST_F(WebConfigFormTest, NewPasswordIsStoredHashed) {
    // A word no checkout path or log line holds by chance.
    const std::string newPassword = "Qz7wPx3kLm9vRt";
    // Carries no item fields, so only the password file may change.
    Answer changed =
        submit("password=secret&newPassword=" + newPassword + "&newPassword2=" + newPassword);
    EXPECT_NE(changed.body.find("#008000"), std::string::npos) << changed.body;
    std::string stored = harness.readFile("etc/password");
    // Searches for the word anywhere in the file, so it may not appear even as part of a longer
    // line.
    EXPECT_EQ(stored.find(newPassword), std::string::npos);
    EXPECT_EQ(harness.readFile("etc/config"), configBefore) << "fewer than three item fields";
    // The order matters: the old password must already be refused when the new one is accepted,
    // which shows that the stored form is the one compared.
    EXPECT_NE(submit("password=secret").body.find("Invalid password"), std::string::npos);
    EXPECT_NE(submit("password=" + newPassword).body.find("#008000"), std::string::npos);
    // Checked last, so the log covers the submits that set and used the new password.
    EXPECT_EQ(harness.readLog().find(newPassword), std::string::npos) << "never logged";
}

TEST_F(WebRoutesTest, CgiProgramGetsTheBodyAndAnswersItself) {
    // The script prints its own header and then copies its input. cat returns only at the end of
    // that input, so a complete answer also shows that the program saw the body end.
    harness.writeFile("http/cgi-bin/echo",
                      "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n", 0755);
    // Exists but has no execute permission; it gets the same 501 as a program that is missing.
    harness.writeFile("http/cgi-bin/plain", "not executable\n", 0644);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    Answer echoed = post(harness.port, "/cgi-bin/echo", "hello=1&x");
    // Compared as a whole because the status line ends with "\n" alone here, and hasHeader would
    // need "\r\n" before the Content-Type line.
    EXPECT_EQ(echoed.head, "HTTP/1.0 200 OK\nContent-Type: text/plain\r\n");
    EXPECT_EQ(echoed.body, "hello=1&x");
    EXPECT_EQ(post(harness.port, "/cgi-bin/missing", "").status, 501);
    EXPECT_EQ(post(harness.port, "/cgi-bin/plain", "").status, 501);
    EXPECT_TRUE(harness.waitForLog("POST2 end"));
}

TEST_F(WebRoutesTest, WebStartArgumentsByGetAndPost) {
    harness.writeFile(
        "http/client.jnlp",
        "<jnlp><application-desc><argument>last</argument></application-desc></jnlp>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    // Ends with the file's own argument, so one search proves the order of the added arguments,
    // the whitespace between them and their place before "last".
    const std::string both =
        "<argument>server=a</argument>\n\t\t<argument>port=b</argument>\n\t\t<argument>last";
    Answer first = get(harness.port, "/client.jnlp?server=a&port=b");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.hasHeader("Content-Type: application/x-java-jnlp-file")) << first.head;
    EXPECT_NE(first.body.find(both), std::string::npos) << first.body;
    EXPECT_NE(get(harness.port, "/client.jnlp").body.find(both), std::string::npos)
        << "a second fetch by the same client gets the same arguments";

    // "%26" stands for "&" and "+" for a blank. The encoded "&" does not start a second argument:
    // it shows up as a line break within the one argument, "user=x", then "y z".
    Answer posted = post(harness.port, "/client.jnlp", "user=x%26y+z");
    EXPECT_NE(posted.body.find("<argument>user=x\ny z</argument>\n\t\t<argument>last"),
              std::string::npos)
        << posted.body;
    EXPECT_TRUE(harness.waitForLog("POST jnlp end"));
    // Unlike the POST to an HTML page above, which gets 501, a missing jnlp file is answered with
    // 404.
    EXPECT_EQ(post(harness.port, "/missing.jnlp", "a").status, 404);
}

TEST_F(WebRoutesTest, CommandsRightBehindTheOpeningLineAreServed) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.connect();
    // Both lines go out in one send, so the command may reach the server together with the opening
    // line; bytes read beyond that line must not get lost.
    ASSERT_TRUE(client->sendRaw("tukp\r\nnoop\n"));
    std::vector<std::string> greeting = client->readUntilFinal();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back(), "OK connected");
    // The second final line belongs to the noop; without it the command was swallowed.
    std::vector<std::string> reply = client->readUntilFinal();
    ASSERT_FALSE(reply.empty());
    // rfind with position 0 only tests the beginning, so any text may follow "OK".
    EXPECT_EQ(reply.back().rfind("OK", 0), 0u) << reply.back();
}
