// The request reader: its word split, the request line with its error texts, the headers the
// server uses, Accept-Language, the date form of If-Modified-Since, the time-out for a peer
// that stops sending, and the form body decoder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "net/RequestInputStream.h"
#include "web/HTTPRequest.h"

namespace {

// A connection whose peer sent `bytes` and, unless keepOpen, closed its side.
struct Peer {
    // All bytes are written before a reader exists, so a test needs no second thread as long as
    // the socket buffer holds them; the longest input here is about 6 KB.
    explicit Peer(const std::string& bytes, bool keepOpen = false) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        server = fds[0];
        client = fds[1];
        if (!bytes.empty()) ::write(client, bytes.data(), bytes.size());
        // Shutting down only the sending side lets the reader see the end of input. With keepOpen
        // it finds neither data nor an end, which is how the time-out test makes it wait.
        if (!keepOpen) ::shutdown(client, SHUT_WR);
        in.reset(new RequestInputStream(server));
    }
    ~Peer() {
        ::close(server);
        ::close(client);
    }
    // What is left in the stream after the reader.
    std::string rest() {
        // Reads until read() returns a negative value, so it is meant for peers without keepOpen;
        // otherwise the end of input would not come.
        std::string bytes;
        for (int c; (c = in->read()) >= 0;) bytes.push_back(static_cast<char>(c));
        return bytes;
    }
    int server, client;
    std::unique_ptr<RequestInputStream> in;
};

// The tokens as text: words in <>, "|" for a line end, "$" for the end.
std::string tokens(const std::string& bytes) {
    Peer peer(bytes);
    // The input is already waiting in the socket, so the deadline of ten seconds only has to be
    // far enough away not to matter.
    HTTPWordReader reader(*peer.in, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::string out;
    // The bound keeps a reader that never reports End from looping forever: the text then comes
    // back without its "$" and the comparison fails.
    for (int i = 0; i < 100; i++) {
        HTTPWordReader::Token token = reader.next();
        if (token == HTTPWordReader::End) return out + "$";
        out += token == HTTPWordReader::EndOfLine ? "|"
                                                  : "<" + std::string(reader.word().cStr()) + ">";
    }
    return out;
}

// Returns the message of the exception the constructor throws, or "" if the request was accepted.
// Exceptions are thrown as pointers, so the guard takes ownership; the returned string is built
// before the guard deletes the object.
std::string failure(const std::string& bytes) {
    Peer peer(bytes);
    try {
        HTTPRequest request(*peer.in);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return e->getMessage();
    }
    return "";
}

TEST(HTTPRequestTest, WordReaderSplitsAtBlanksColonsCommasAndLineEnds) {
    // A colon or comma ends the word before it and is a word itself, while ';' and '=' do not
    // split. In "de-DE,de;q=0.8" the second word is lost because no byte follows that ends it. The
    // literal with \x01 is in two pieces because the 'a' would otherwise be read as a further hex
    // digit; the byte 1 separates like a blank, but 0x7f belongs to the word.
    struct Case {
        const char* bytes;
        const char* expected;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", "<GET></><HTTP/1.0>|$"},
        {"  \t a\tb  \n", "<a><b>|$"},
        {"a\r\rb\n\r\n", "<a>||<b>||$"},     // CR alone and CR LF are one line end each
        {"Host: x:80", "<Host><:><x><:>$"},  // the end of input inside a word loses it
        {"de-DE,de;q=0.8", "<de-DE><,>$"},
        {":,::", "<:><,><:><:>$"},
        {"\x01"
         "a\x7f\x80\xff b\n",
         "<a\x7f\x80\xff><b>|$"},  // bytes above 127 are ordinary
        {"", "$"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.bytes), c.expected) << c.bytes;
}

TEST(HTTPRequestTest, LongWordsAreCutAt1024Bytes) {
    // 1500 = 1024 + 476: a full word is handed out and the remaining bytes follow as the next
    // word, so nothing is dropped.
    std::string word(1500, 'x');
    EXPECT_EQ(tokens(word + "\n"),
              "<" + std::string(1024, 'x') + "><" + std::string(476, 'x') + ">|$");
}

TEST(HTTPRequestTest, RequestLine) {
    // By the word split above, "/a:b:c" arrives as five words, yet the URI must come out whole.
    // The method keeps the case it was sent in, and a lower-case "get" still has its URI and
    // protocol read. An unknown method is no error here; it leaves both fields empty.
    struct Case {
        const char* bytes;
        const char* method;
        const char* uri;
        const char* protocol;
    } cases[] = {
        {"GET /a:b:c HTTP/1.0\r\n\r\n", "GET", "/a:b:c", "HTTP/1.0"},
        {"get /index.html HTTP/1.1\n\n", "get", "/index.html", "HTTP/1.1"},
        {"HEAD http://h:80/x HTTP/1.0\r\n\r\n", "HEAD", "http://h:80/x", "HTTP/1.0"},
        {"PUT /x HTTP/1.0\r\n\r\n", "PUT", "", ""},  // unknown: reading stops at the method
        {"TUKP\r\n", "TUKP", "", ""},
    };
    for (const Case& c : cases) {
        Peer peer(c.bytes);
        HTTPRequest request(*peer.in);
        EXPECT_STREQ(request.method.cStr(), c.method) << c.bytes;
        EXPECT_STREQ(request.uri.cStr(), c.uri) << c.bytes;
        EXPECT_STREQ(request.protocol.cStr(), c.protocol) << c.bytes;
    }
}

TEST(HTTPRequestTest, MalformedRequestsFailWithTheirTexts) {
    // The texts name the first token that did not fit. A leading empty line is not skipped, so it
    // already stands where the method should be. In "GET /x:" the colon counts as part of the URI,
    // and the line end then comes in place of the protocol. After a header name the next token
    // must be a colon.
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"\r\nGET / HTTP/1.0\r\n", "method expected"},
        {"", "method expected"},
        {"GET\r\n", "URI expected"},
        {"GET /x\r\n\r\n", "protocol expected"},
        {"GET /x:\r\n", "protocol expected"},
        {"GET /x HTTP/1.0 more\r\n", "EOL expected"},
        {"GET /x HTTP/1.0", "protocol expected"},  // the last word never ended
        {"GET / HTTP/1.0\r\nHost localhost\r\n\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nHost: local", "EOL expected"},  // ends inside a header value
        {"GET / HTTP/1.0\r\nHost:", "EOL expected"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.bytes), c.text) << c.bytes;
}

TEST(HTTPRequestTest, HeadersAndTheBodyLeftInTheStream) {
    // Header names match in any case. The host is only the first word of its value, so the split
    // at the colon drops the port. X-Other shows that a header the server does not use may hold
    // further commas and colons without upsetting the lines after it.
    Peer peer(
        "POST /config/index.html HTTP/1.0\r\n"
        "host: Burner.example:12411\r\n"
        "X-Other: a, b : c\r\n"
        "Accept-Language: de-DE,de;q=0.8, en;q=0.5\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "CONTENT-LENGTH: 11\r\n"
        "\r\n"
        "password=ab");
    HTTPRequest request(*peer.in);
    EXPECT_STREQ(request.host.cStr(), "Burner.example");
    EXPECT_EQ(request.contentLength, 11);
    EXPECT_EQ(request.ifModifiedSince, 784111777);
    ASSERT_EQ(request.languages.getCount(), 3);
    // The reader must stop right behind the empty line: the 11 bytes announced by Content-Length
    // are still unread for whoever decodes the body.
    EXPECT_EQ(peer.rest(), "password=ab");
}

TEST(HTTPRequestTest, ContentLengthNeverNegativeAndSaturates) {
    // Text that is no number and negative numbers both give 0. A value too large for an int is
    // held at 1000000000 instead of wrapping round.
    for (auto c : {std::make_pair("-5", 0), std::make_pair("x", 0),
                   std::make_pair("99999999999999", 1000000000)}) {
        Peer peer(std::string("POST /x HTTP/1.0\r\nContent-Length: ") + c.first + "\r\n\r\n");
        HTTPRequest request(*peer.in);
        EXPECT_EQ(request.contentLength, c.second) << c.first;
    }
}

TEST(HTTPRequestTest, ACommandConnectionKeepsWhatFollowsItsMethod) {
    Peer peer("TUKP\r\nlogin x\n");
    // Reading ends with the word "TUKP", and even the CR that ended it is still in the stream
    // afterwards. The command session depends on this, since its bytes come over the same
    // connection.
    HTTPRequest request(*peer.in);
    EXPECT_FALSE(request.isWebMethod());
    EXPECT_EQ(peer.rest(), "\r\nlogin x\n");
}

TEST(HTTPRequestTest, APeerThatStopsSendingTimesOut) {
    // The peer falls silent before the first byte, between two header lines, and after a CR that
    // an LF may still follow.
    for (const char* sent : {"", "GET / HTTP/1.0\r\nHost: a\r\n", "GET / HTTP/1.0\r"}) {
        // The connection has to stay open; with a closed side the empty input would give "method
        // expected" instead.
        Peer peer(sent, true);
        // Stays empty if nothing is thrown, so a request that is accepted by mistake fails the
        // comparison too.
        std::string text;
        try {
            HTTPRequest request(*peer.in, 50);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            text = e->getMessage();
        }
        EXPECT_EQ(text, "timeout while reading the request") << sent;
    }
}

TEST(HTTPRequestTest, HeaderValuesKeepAtMost1001Words) {
    std::string value;
    // The blank before each "w" makes it a word of its own, 3000 in one header line and so well
    // above the limit.
    for (int i = 0; i < 3000; i++) value += " w";
    Peer peer("GET / HTTP/1.0\r\nHost:" + value + "\r\nContent-Length: 3\r\n\r\n");
    HTTPRequest request(*peer.in);
    EXPECT_STREQ(request.host.cStr(), "w");
    EXPECT_EQ(request.contentLength, 3);  // the long line was read to its end
}

// ---- dates -------------------------------------------------------------------------------

int dateOf(const std::string& text) {
    // The added line end is needed because a word cut off by the end of input is lost; it also
    // ends the loop below.
    Peer peer(text + "\n");
    HTTPWordReader reader(*peer.in, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::vector<String> words;
    while (reader.next() == HTTPWordReader::Word) words.push_back(reader.word());
    // Commas and colons are passed on as words: "Sun, 06 Nov 1994 08:49:37 GMT" makes 11 of them,
    // and 9 without the day name and its comma.
    return HTTPRequest::parseDate(words.data(), static_cast<int>(words.size()));
}

TEST(HTTPRequestTest, DatesOfTheFixedLengthForm) {
    // A date that cannot be used gives 0, the value HTTPResponse::setFile takes as no
    // If-Modified-Since. From noon on 29 Feb 2024 to 1 March are 43200 seconds, so the leap day is
    // counted. "nov" is read as December: 784111777 plus 30 days of 86400 seconds is 786703777.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},  // without the day name
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},  // leap day
        {"Fri, 01 Mar 2024 00:00:00 GMT", 1709251200},
        {"Sat, 01 Mar 2025 00:00:00 GMT", 1740787200},
        {"Wed, 31 Dec 2025 23:59:59 GMT", 1767225599},
        {"Wed, 31 Xyz 2025 23:59:59 GMT", 1767225599},  // an unknown month is December
        {"Sun, 06 nov 1994 08:49:37 GMT", 786703777},   // month names are case-sensitive
        {"Mon, 01 Jan 1969 00:00:00 GMT", 0},           // before 1970
        {"Sun, 06 Nov 1994 08:49", 0},                  // the line ends too early
        {"Sun, 06 Nov 1994 08:49:37", 784111777},       // the zone is not read
        {"Sun, 06 Nov 99999 08:49:37 GMT", 0},          // does not fit
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dateOf(c.text), c.expected) << c.text;
}

// ---- Accept-Language -----------------------------------------------------------------------

std::string languagesOf(const std::vector<const char*>& words) {
    AcceptLanguage languages;
    for (const char* word : words) languages.add(word);
    std::string out;
    for (int i = 0; i < languages.getCount(); i++) {
        const AcceptLanguage::Entry& e = languages.getEntry(i);
        if (!out.empty()) out += " ";
        // A language without a country shows two blanks between the slashes, as in "de/  /80".
        out += std::string(e.language) + "/" + e.country + "/" + std::to_string(e.quality);
    }
    return out;
}

TEST(HTTPRequestTest, AcceptLanguageEntries) {
    // Quality is kept in hundredths and cut, not rounded: 0.759 gives 75, and a missing q gives
    // 100. Entries are ordered by falling quality; equal ones keep the order in which they were
    // added, and duplicates stay. Case is normalised and '_' works like '-', so "EN_us" becomes en
    // and US. A quality of 0 does not remove the entry.
    struct Case {
        std::vector<const char*> words;
        const char* expected;
    } cases[] = {
        {{"de-DE", "de;q=0.8", "en;q=0.5"}, "de/DE/100 de/  /80 en/  /50"},
        {{"fr;q=0", "en"}, "en/  /100 fr/  /0"},
        {{"EN_us"}, "en/US/100"},
        {{"en;q=0.75", "fr;q=0.05", "it;q=0.759", "es;q=.5"}, "en/  /75 it/  /75 es/  /50 fr/  /5"},
        {{"a;q=1", "xx;q=1.000", "yy;q=0.", "zz;q=00"}, "xx/  /100 yy/  /0 zz/  /0"},
        {{"*", "d", "1a", "de-1x", "e-DE"}, ""},  // no language, or a bad country
        {{"en-u"}, "en/  /100"},                  // too short for a country
        {{"de", "fr", "de"}, "de/  /100 fr/  /100 de/  /100"},
    };
    for (const Case& c : cases) EXPECT_EQ(languagesOf(c.words), c.expected) << c.expected;
}

TEST(HTTPRequestTest, AcceptLanguageIgnoresThe21stLanguage) {
    std::vector<std::string> words;
    // Makes "aa" to "uu", 21 words of equal quality. "zz" follows with quality 100 and would sort
    // first, but a full list takes no more, whatever the quality.
    for (char a = 'a'; a < 'a' + 21; a++) words.push_back(std::string(2, a) + ";q=0.5");
    words.push_back("zz");
    AcceptLanguage languages;
    for (const std::string& word : words) languages.add(word.c_str());
    ASSERT_EQ(languages.getCount(), 20);
    EXPECT_STREQ(languages.getEntry(19).language, "tt");
    // Building a std::string makes this compare the characters and not two pointers.
    EXPECT_EQ(languages.suffix(0).cStr(), std::string("aa"));
}

// ---- form bodies ---------------------------------------------------------------------------

TEST(HTTPRequestTest, FormBodies) {
    // Normally an escape yields a literal byte, so %26 stays '&' and does not separate fields.
    // With webStart the decoded byte is treated like a plain one: %26 becomes a line end, %2B a
    // blank, and %0D%0A a single line end. A '%' needs two bytes after it to count as an escape.
    struct Case {
        const char* body;
        bool webStart;
        const char* expected;
    } cases[] = {
        {"a=1&b=x+y", false, "a=1\nb=x y"},
        {"p=%41%62%7e%2B%26", false, "p=Ab~+&"},
        {"p=%C3%A4%zz", false, "p=___"},  // high bytes and non-hex digits
        {"x=%4", false, "x=%4"},          // a '%' among the last two bytes stays
        {"x=%", false, "x=%"},
        {"a\r\nb\rc\r", false, "a\nb\nc\n"},
        {"a\r+", false, "a\n+"},  // the byte after a CR is taken unchanged
        {"q=%26x%2By%0D%0Az", true, "q=\nx y\nz"},
        {"q=%26x%2By%0D%0Az", false, "q=&x+y\r\nz"},
    };
    for (const Case& c : cases) {
        String decoded =
            HTTPRequest::decodeForm(c.body, static_cast<int>(strlen(c.body)), c.webStart);
        // Uses the decoded length, so a zero byte in the result would not cut the comparison
        // short.
        std::string got(decoded.cStr(), decoded.length());
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

}  // namespace
