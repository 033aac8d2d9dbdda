// Responses: status texts, files with their length, type and Last-Modified lines, the 304 for
// an unchanged file, the built-in error pages, and the bytes that go out for GET and HEAD.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "net/PrintWriter.h"
#include "web/HTTPResponse.h"

namespace {

// Googletest builds a new fixture for each test, so no test sees the files or the MIME table of
// another.
class HTTPResponseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/riz-response-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // A configuration of the test's own holds the MIME table the responses read.
        types.setMimeTypes(
            "# MIME types\ntext/plain\t\ttxt asc\nimage/png png\napplication/x-iso9660-image iso\n"
            "application/pdf pdf");
    }
    void TearDown() override {
        // The directory name consists only of characters that the shell leaves alone, so it needs
        // no quoting.
        std::string command = "rm -rf " + dir;
        (void)!std::system(command.c_str());
    }

    // Creates a file in the test's directory and returns its path. With modified at 0 the file
    // keeps the time of writing, so the time 0 itself cannot be set through this method.
    std::string file(const std::string& name, const std::string& text, time_t modified = 0) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement. The text is therefore on
        // file before utime runs, and no later write can change the time again.
        std::ofstream(path, std::ios::binary) << text;
        if (modified) {
            struct utimbuf times = {modified, modified};
            utime(path.c_str(), &times);
        }
        return path;
    }

    // The bytes a response sends (head only with headOnly).
    static std::string sent(HTTPResponse& response, bool headOnly = false) {
        // The whole response is written before anything is read, so it must fit into the socket
        // buffer; the largest body here has 5000 bytes.
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        {
            // The inner block ends the writer's life while its descriptor is still open. Closing
            // that descriptor afterwards is what gives the read loop its end of input.
            PrintWriter writer(fds[0]);
            if (headOnly)
                response.sendHead(writer);
            else
                response.send(writer);
        }
        ::close(fds[0]);
        std::string bytes;
        char block[4096];
        ssize_t n;
        while ((n = ::read(fds[1], block, sizeof block)) > 0) bytes.append(block, n);
        ::close(fds[1]);
        return bytes;
    }

    std::string dir;
    Config types;
};

TEST_F(HTTPResponseTest, StatusTexts) {
    HTTPResponse response;
    EXPECT_EQ(response.getStatusCode(), 200);
    // An unknown code such as 418 keeps its number but gets the text of 501. Going back to 200 at
    // the end shows that each call replaces the earlier text.
    for (auto c : {std::make_pair(301, "Moved Permanently"), std::make_pair(304, "Not Modified"),
                   std::make_pair(404, "Not Found"), std::make_pair(501, "Not Implemented"),
                   std::make_pair(418, "Not Implemented"), std::make_pair(200, "OK")}) {
        response.setStatus(c.first);
        EXPECT_EQ(response.getStatusCode(), c.first);
        EXPECT_STREQ(response.getStatusText().c_str(), c.second) << c.first;
    }
}

TEST_F(HTTPResponseTest, ContentTypesByTheEndOfThePath) {
    // The types for html, css, jar, jnlp and properties are not in the fixture's table, so they
    // must be known without it. A path with no '.' at all is text/plain. In "/a.d/plain" the last
    // '.' is in the directory name, and "d/plain" matches no ending.
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/index.html", "text/html"},
        {"/a/default.css", "text/css"},
        {"/q/quillodesk.jar", "application/x-jar"},
        {"/q/start.jnlp", "application/x-java-jnlp-file"},
        {"/q/Messages_de.properties", "text/plain"},
        {"/a/INDEX.HTML", "application/octet-stream"},  // compared case-sensitively
        {"/a/penguin.png", "image/png"},
        {"/a/notes.asc", "text/plain"},
        {"/a/doc.pdf", "application/pdf"},  // the last line of the table, without a line end
        {"/a/disc.iso", "application/x-iso9660-image"},
        {"/a/archive.tgz", "application/octet-stream"},
        {"/a/plain", "text/plain"},
        {"/a.d/plain", "application/octet-stream"},  // the text after the last '.'
    };
    for (const Case& c : cases)
        EXPECT_STREQ(HTTPResponse::contentTypeOf(types, c.path).cStr(), c.type) << c.path;
}

TEST_F(HTTPResponseTest, FileWithItsHeaderLines) {
    std::string path = file("page.txt", "0123456789", 784111777);
    HTTPResponse response;
    response.setFile(path.c_str(), 0, types);
    EXPECT_EQ(sent(response),
              "HTTP/1.0 200 OK\r\nServer: RIZedezuv/2.7.3d\r\nConnection: close\r\n"
              "Content-Length: 10\r\nContent-Type: text/plain\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n0123456789");
    // Counts only the body, not the status line and headers.
    EXPECT_EQ(response.getBytesSent(), 10);
}

TEST_F(HTTPResponseTest, UnchangedFilesAreAnswered304WithoutBody) {
    std::string path = file("logo.png", std::string(5000, 'p'), 784111777);
    // A file time equal to or earlier than the given time counts as unchanged. With 784111776, one
    // second before the file time, the file is sent in full.
    for (int since : {784111777, 784111778}) {
        HTTPResponse response;
        response.setFile(path.c_str(), since, types);
        EXPECT_EQ(response.getStatusCode(), 304);
        EXPECT_EQ(sent(response),
                  "HTTP/1.0 304 Not Modified\r\nServer: RIZedezuv/2.7.3d\r\n"
                  "Connection: close\r\n\r\n");
        EXPECT_EQ(response.getBytesSent(), 0);
    }
    HTTPResponse changed;
    changed.setFile(path.c_str(), 784111776, types);
    EXPECT_EQ(changed.getStatusCode(), 200);
    std::string bytes = sent(changed);
    // The 4 is the length of the CR LF CR LF that ends the head; what remains is the body.
    EXPECT_EQ(bytes.size() - bytes.find("\r\n\r\n") - 4, 5000u);  // several blocks
    EXPECT_EQ(changed.getBytesSent(), 5000);
}

TEST_F(HTTPResponseTest, WithoutIfModifiedSinceEvenAnOldFileIsSent) {
    std::string path = file("old.txt", "x", 1);
    // file() takes 0 as "leave the time alone", so the epoch is set here directly. If the 0 passed
    // to setFile were compared as a time, this file would count as unchanged and get a 304.
    struct utimbuf epoch = {0, 0};
    ::utime(path.c_str(), &epoch);
    HTTPResponse response;
    response.setFile(path.c_str(), 0, types);  // 0: no If-Modified-Since, never a 304
    EXPECT_EQ(response.getStatusCode(), 200);
}

TEST_F(HTTPResponseTest, AMissingFileFails) {
    std::string path = dir + "/missing.html";
    HTTPResponse response;
    // Remains empty if setFile does not throw, which then fails the comparison below.
    std::string text;
    try {
        response.setFile(path.c_str(), 0, types);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        text = e->getMessage();
    }
    EXPECT_EQ(text, "Cannot open " + path);
}

TEST_F(HTTPResponseTest, HeadSendsTheSameHeadAsGet) {
    std::string path = file("a.html", "<html></html>\n");
    HTTPResponse get, head;
    get.setFile(path.c_str(), 0, types);
    head.setFile(path.c_str(), 0, types);
    std::string whole = sent(get);
    // The 4 keeps the empty line in the compared part. The head must still announce the
    // Content-Length of the body that HEAD leaves out.
    EXPECT_EQ(sent(head, true), whole.substr(0, whole.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.getBytesSent(), 0);
}

TEST_F(HTTPResponseTest, ReadyMadeErrorPages) {
    HTTPResponse missing = HTTPResponse::notFound();
    // The expected length is taken from this text, so the page and its Content-Length are checked
    // against each other. A built-in page has no Last-Modified line.
    std::string page =
        "<html>\n<head><title>Not Found</title></head>\n"
        "<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
    EXPECT_EQ(sent(missing),
              "HTTP/1.0 404 Not Found\r\nServer: RIZedezuv/2.7.3d\r\n"
              "Connection: close\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page);
    EXPECT_EQ(HTTPResponse::notImplemented().getStatusCode(), 501);

    // A redirect target cannot carry further header lines.
    HTTPResponse moved = HTTPResponse::redirect("/config/\r\nSet-Cookie: x");
    std::string bytes = sent(moved);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. CR and LF are dropped from the target and the rest stays, which leaves a single
    // Location line.
    EXPECT_EQ(
        bytes.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: /config/Set-Cookie: x\r\n", 0), 0u)
        << bytes;
    EXPECT_NE(bytes.find("<h1>Error 301: Moved Permanently</h1>"), std::string::npos);
}

TEST_F(HTTPResponseTest, HttpDates) {
    // These are the same pairs of number and text that the parseDate tests use, so a Last-Modified
    // value sent back as If-Modified-Since gives the same time.
    EXPECT_STREQ(HTTPResponse::httpDate(0).cStr(), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(HTTPResponse::httpDate(1709208000).cStr(), "Thu, 29 Feb 2024 12:00:00 GMT");
    EXPECT_STREQ(HTTPResponse::httpDate(1767225599).cStr(), "Wed, 31 Dec 2025 23:59:59 GMT");
}

}  // namespace
