// End to end: what the web pages show and where their links lead. The configuration form shows
// the values saved in the file (a second save while the reload waits keeps the first change;
// a rejected form shows what was typed); a request without a Host header gets links to the
// server's own address; files with blanks and other letters in their names are listed with
// links that reach them; the configuration overview is one HTML document.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

struct Page {
    std::string status;  // the status line, such as "HTTP/1.0 200 OK"
    std::string head;    // the header lines, each ending with "\r\n"
    std::string body;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

std::string readFileOf(const std::string& path) {
    return riz_test::slurp(path);
}

}  // namespace

class WebPagesTest : public DaemonTest {
protected:
    // One request (the whole text of it) and its answer up to the server's close.
    Page exchange(const std::string& request) {
        Page page;
        Client client(harness.port);
        if (!client.connected() || !client.sendRaw(request)) return page;
        std::vector<std::string> lines;
        client.waitForClose(Client::defaultTimeoutMs, &lines);
        std::string text = riz_test::joinLines(lines);
        size_t end = text.find("\r\n\r\n");
        page.status = text.substr(0, text.find("\r\n"));
        if (end == std::string::npos) return page;
        page.head = text.substr(0, end + 2);
        page.body = text.substr(end + 4);
        return page;
    }
    Page get(const std::string& uri, const std::string& headers = "Host: localhost\r\n") {
        return exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
    }
    Page post(const std::string& uri, const std::string& body) {
        return exchange("POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The value attribute of the form field name on a page.
    static std::string fieldValue(const Page& page, const std::string& name) {
        std::smatch found;
        std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
        return std::regex_search(page.body, found, field) ? found[1].str() : "(no field)";
    }
};

TEST_F(WebPagesTest, ConfigurationFormShowsTheSavedValuesSoNoChangeIsLost) {
    harness.writeFile("etc/password", "secret\n", 0600);
    harness.addConfigLine("maxOpenSessions = 4");
    harness.writeFile("http/config/general.html",
                      "<html><body>\n<p>note:<!-- passwordError --></p>\n<form>\n"
                      "<input name=\"maxOpenSessions\" value=\"@maxOpenSessions@\">\n"
                      "<input name=\"waitForCD\" value=\"@waitForCD@\">\n"
                      "<!-- showUsers -->\n</form>\n</body></html>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string waitForCD = fieldValue(get("/config/general.html"), "waitForCD");

    // A wrong password: the page shows what was typed, so it can be sent again.
    Page wrong =
        post("/config/general.html", "password=wrong&maxOpenSessions=9&waitForCD=17&showUsers=on");
    EXPECT_NE(wrong.body.find("Invalid password"), std::string::npos) << wrong.body;
    EXPECT_EQ(fieldValue(wrong, "maxOpenSessions"), "9") << wrong.body;
    EXPECT_EQ(fieldValue(wrong, "waitForCD"), "17") << wrong.body;

    // With a client connected the reload waits; the form shows the saved value meanwhile.
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    Page saved = post("/config/general.html",
                      "password=secret&maxOpenSessions=5&waitForCD=" + waitForCD + "&showUsers=on");
    EXPECT_NE(saved.body.find("#008000"), std::string::npos) << saved.body;
    EXPECT_EQ(fieldValue(saved, "maxOpenSessions"), "5") << saved.body;
    Page shown = get("/config/general.html");
    EXPECT_EQ(fieldValue(shown, "maxOpenSessions"), "5") << shown.body;

    // The administrator changes another field of the page as shown and saves again.
    Page second = post("/config/general.html",
                       "password=secret&maxOpenSessions=" + fieldValue(shown, "maxOpenSessions") +
                           "&waitForCD=12&showUsers=on");
    EXPECT_NE(second.body.find("#008000"), std::string::npos) << second.body;
    std::string config = readFileOf(harness.configFile);
    EXPECT_NE(config.find("\nmaxOpenSessions=5\n"), std::string::npos) << config;
    EXPECT_NE(config.find("\nwaitForCD=12\n"), std::string::npos) << config;

    // The last client leaves, the reload runs: the page shows both saved values.
    client->sendLine("quit");
    client->waitForClose();
    client.reset();
    ASSERT_TRUE(harness.waitForLog("Server::~Server terminated"));
    Page after;
    for (int i = 0; i < 150; i++) {
        after = get("/config/general.html");
        if (fieldValue(after, "waitForCD") == "12") break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(fieldValue(after, "maxOpenSessions"), "5") << after.body;
    EXPECT_EQ(fieldValue(after, "waitForCD"), "12") << after.body;
    config = readFileOf(harness.configFile);
    EXPECT_NE(config.find("\nmaxOpenSessions=5\n"), std::string::npos) << config;
}

TEST_F(WebPagesTest, RequestWithoutHostGetsLinksToTheServersOwnAddress) {
    harness.writeFile("http/links.html",
                      "<html><body><a href=\"http://@SERVER@:@PORT@/status.html\">status</a>"
                      "</body></html>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string own = "http://127.0.0.1:" + std::to_string(harness.port) + "/status.html";
    Page plain = get("/links.html", "");
    EXPECT_NE(plain.body.find("href=\"" + own + "\""), std::string::npos) << plain.body;
    EXPECT_EQ(plain.body.find("@SERVER@"), std::string::npos) << plain.body;
    // The refresh of the status page leads back here too.
    harness.writeFile("http/status.html", "<html><head><title>s</title></head><body></body>\n");
    Page status = get("/status.html?interval=30", "");
    EXPECT_NE(status.body.find("url=" + own + "?interval=30\""), std::string::npos) << status.body;
    // A Host header still wins.
    Page named = get("/links.html", "Host: burner.example\r\n");
    EXPECT_NE(named.body.find("http://burner.example:"), std::string::npos) << named.body;
}

TEST_F(WebPagesTest, FilesWithBlanksAndOtherLettersAreListedAndReachable) {
    struct File {
        std::string name;  // below http/files/
        std::string content;
    } files[] = {
        {"my file.txt", "blank\n"},
        {"caf\xC3\xA9 cr\xC3\xA8me.txt", "accents\n"},
        {"a:b #1?.txt", "signs\n"},
        {"100% real.txt", "percent\n"},
        {"sub dir/x.txt", "in a directory\n"},
    };
    for (const File& file : files) harness.writeFile("http/files/" + file.name, file.content);
    harness.writeFile("http/files/toc.html", "<html><body><!-- directory --></body></html>\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();

    Page listing = get("/files/");
    ASSERT_EQ(listing.status, "HTTP/1.0 200 OK") << listing.body;
    std::vector<std::string> links;
    std::regex link("<a href=\"([^\"]*)\">");
    for (std::sregex_iterator it(listing.body.begin(), listing.body.end(), link), end; it != end;
         ++it)
        links.push_back((*it)[1].str());
    // The listing shows the names; its links hold none of the bytes a link cannot carry as
    // they are (blanks, "#", "?", ":" and letters beyond ASCII are percent-encoded).
    for (const File& file : files) {
        std::string top = file.name.substr(0, file.name.find('/'));
        bool directory = top.size() < file.name.size();
        EXPECT_NE(listing.body.find(">" + top + (directory ? "/" : "") + "</a>"), std::string::npos)
            << file.name << "\n"
            << listing.body;
    }
    for (const std::string& candidate : links) {
        for (char c : candidate) {
            EXPECT_TRUE(c > 32 && static_cast<unsigned char>(c) < 128 && c != '#' && c != '?' &&
                        c != ':')
                << candidate;
        }
    }
    // Every link leads to its file.
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        std::string top = file.name.substr(0, file.name.find('/'));
        bool directory = top.size() < file.name.size();
        std::string found;
        for (const std::string& candidate : links) {
            std::string decoded;
            for (size_t i = 0; i < candidate.size(); i++) {
                if (candidate[i] == '%' && i + 2 < candidate.size()) {
                    decoded +=
                        static_cast<char>(std::stoi(candidate.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += candidate[i];
                }
            }
            if (decoded == top + (directory ? "/" : "")) found = candidate;
        }
        ASSERT_FALSE(found.empty()) << listing.body;
        std::string uri = "/files/" + found + (directory ? file.name.substr(top.size() + 1) : "");
        Page answer = get(uri);
        EXPECT_EQ(answer.status, "HTTP/1.0 200 OK") << uri;
        EXPECT_EQ(answer.body, file.content) << uri;
    }

    // Decoded once: "%2525" names a file whose name holds "%25".
    harness.writeFile("http/files/%25.txt", "escaped name\n");
    EXPECT_EQ(get("/files/%2525.txt").body, "escaped name\n");
    // A directory asked for without its "/" is redirected to an address that works.
    Page moved = get("/files/sub%20dir");
    EXPECT_EQ(moved.status, "HTTP/1.0 301 Moved Permanently") << moved.head;
    EXPECT_NE(moved.head.find("Location: /files/sub%20dir/\r\n"), std::string::npos) << moved.head;
    // The decoded path is checked against the web root as ever.
    harness.writeFile("secret.txt", "outside\n");
    for (const char* uri : {"/%2e%2e/secret.txt", "/files/%2E%2E/%2E%2E/secret.txt",
                            "/files/x%00.txt", "/files/my%0Afile.txt"}) {
        Page refused = get(uri);
        EXPECT_EQ(refused.status, "HTTP/1.0 404 Not Found") << uri;
        EXPECT_EQ(refused.body.find("outside"), std::string::npos) << uri;
    }
}

TEST_F(WebPagesTest, ConfigurationOverviewIsOneDocument) {
    // The shipped overview page with the shipped head, header and footer around it.
    std::string webRoot = std::string(RIZ_SOURCE_DIR) + "/web-root/";
    for (const char* name : {"config.html", "head", "header", "footer"})
        harness.writeFile(std::string("http/") + name, readFileOf(webRoot + name));
    ASSERT_TRUE(harness.start()) << harness.lastError();
    Page overview = get("/config.html");
    ASSERT_EQ(overview.status, "HTTP/1.0 200 OK") << overview.body;
    for (const char* tag : {"<html", "<head>", "<body", "</body>", "</html>", "<title>"})
        EXPECT_EQ(countOf(overview.body, tag), 1u) << tag << "\n" << overview.body;
    EXPECT_EQ(countOf(overview.body, "class=\"footer\""), 1u) << overview.body;
    EXPECT_NE(overview.body.find("<h2># 1. Features</h2>"), std::string::npos) << overview.body;
    EXPECT_NE(overview.body.find("portNo = " + std::to_string(harness.port) + "<br>"),
              std::string::npos)
        << overview.body;
    EXPECT_LT(overview.body.find("<h2># 1. Features</h2>"), overview.body.find("</body>"));
}
