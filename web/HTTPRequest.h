// One HTTP request as the web side reads it: the request line (method, URI, protocol) and the
// headers the server uses (Host, Accept-Language, If-Modified-Since, Content-Length), read from
// an accepted connection up to and including the empty line; a POST body stays in the stream.
// Also the decoder of form bodies. Untrusted input: every byte of the request. Words are at most
// 1024 bytes and a header line keeps at most 1001 of them; reading the whole head may take at
// most 30 seconds. Failures throw Exception*: "method expected", "URI expected", "protocol
// expected", "EOL expected", ": expected", or "timeout while reading the request".
#pragma once

#include <chrono>
#include <string>

#include "foundation/String.h"
#include "web/AcceptLanguage.h"

class RequestInputStream;

// The tokens of a request head: words, line ends and the end of input. Bytes are 0..255; those
// of 32 or less (other than CR and LF) separate words; ':' and ',' end a word and are words of
// their own; CR, LF and CR LF are each one line end.
class HTTPWordReader {
public:
    enum Token { Word, EndOfLine, End };
    static constexpr int maxWordLength = 1024;

    // Reads from in (not owned). Every wait for bytes ends at the deadline, after which
    // next() throws "timeout while reading the request".
    HTTPWordReader(RequestInputStream& in, std::chrono::steady_clock::time_point deadline);

    // The next token; for Word the word is in word(). End of input inside a word gives End and
    // the word is lost. A byte that ends a word is left in the stream.
    Token next();
    const String& word() const { return current; }

private:
    int read();
    // The next byte without taking it, or -1 at the end of input.
    int peek();
    void waitForInput();

    RequestInputStream& in;
    std::chrono::steady_clock::time_point deadline;
    String current;
};

class HTTPRequest {
public:
    static constexpr int defaultTimeoutMilliseconds = 30 * 1000;
    static constexpr int maxValueWords = 1000;  // words kept after the first of a header value

    // An empty request (no method); for the tests and for answers without a request.
    HTTPRequest();
    // Reads the request line and the headers from in. A method other than GET, HEAD and POST
    // (any case) ends the reading right behind it: only the method is set.
    explicit HTTPRequest(RequestInputStream& in,
                         int timeoutMilliseconds = defaultTimeoutMilliseconds);
    HTTPRequest(const HTTPRequest& other) = default;
    HTTPRequest& operator=(const HTTPRequest& other) = default;

    // GET, HEAD or POST, without regard to case.
    bool isWebMethod() const;

    // The value of an HTTP date of the fixed-length form ("Sun, 06 Nov 1994 08:49:37 GMT"),
    // given as its words (the word reader's split), in seconds since 1970-01-01 00:00:00 UTC;
    // 0 when words are missing, the year is before 1970 or the result does not fit.
    static int parseDate(const String* words, int count);

    // Decodes count bytes of a form body: '+' is a blank, '&' a line break, CR a line break (an
    // LF right behind it is dropped), "%XY" the byte of hex XY when it is below 128, else '_'
    // (also for non-hex digits); a '%' among the last two bytes stays. With webStart set (the
    // arguments of a web-start file), an escaped CR is dropped and any other escaped byte is
    // then taken like a received one, so "%26" also ends a line.
    static String decodeForm(const char* bytes, int count, bool webStart);

    // The request target as the routes use it: the path up to the first '?' percent-decoded
    // once ("%20" a blank, "%C3%A9" the two bytes of an accented letter, "%2541" the text
    // "%41"), the query behind it as received. False, with uri unchanged, when a decoded byte
    // would be a control character or NUL (no file of the web root has one, and it would cut
    // the path short); a '%' without two hex digits behind it stays as it is.
    bool decodePath();
    // The path part of a URI decoded as decodePath does; false for a control character.
    static bool percentDecodePath(const std::string& uri, std::string& decoded);
    // A path as a link or Location names it: every byte other than letters, digits, "-", ".",
    // "_", "~", "/" and "@" as "%XY" (upper-case hex).
    static std::string percentEncodePath(const std::string& path);

    String method;             // first word of the request line, as received
    String uri;                // request target: as received, path decoded by decodePath
    String protocol;           // third word of the request line, such as "HTTP/1.0"
    String host;               // first word of the Host header (so without the port)
    AcceptLanguage languages;  // the parsed Accept-Language header
    int contentLength;         // Content-Length, 0 when absent (never negative)
    int ifModifiedSince;       // If-Modified-Since in seconds since 1970, 0 when absent or bad

private:
    void readRequestLine(HTTPWordReader& reader);
    void readHeaders(HTTPWordReader& reader);
    void handleHeader(const String& name, const String* words, int count);
};
