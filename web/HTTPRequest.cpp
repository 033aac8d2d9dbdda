// Reads one request head from a connection. Untrusted input: every byte the peer sends. Words are
// cut at 1024 bytes, a header line keeps at most 1001 words, numbers saturate instead of
// overflowing, and every wait for more bytes ends at one deadline for the whole head, so a peer
// that sends slowly or not at all cannot hold the connection's thread. Failures throw Exception*
// with the texts listed in the header; the caller ends the connection.
#include "web/HTTPRequest.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"
#include "net/RequestInputStream.h"

namespace {
const char* const timeoutText = "timeout while reading the request";

// Takes an int so that the -1 of an ended input fits too; the explicit range covers ASCII digits
// only, independent of the locale.
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// A String holding exactly these bytes (NUL bytes included).
String bytesToString(const std::string& bytes) {
    StringBuffer* buffer = new StringBuffer(static_cast<int>(bytes.size()), 16);
    buffer->insert(0, bytes.data(), 0, static_cast<int>(bytes.size()));
    return String(buffer);
}

// Optional '-', then decimal digits up to the first other character; saturates at +-1e9.
long long readDecimal(const char* text) {
    // One step past the limit is still harmless: the largest value multiplied is 999999999, which
    // gives at most 9999999999 and fits a long long. "12345678901" stops growing at 1234567890 and
    // is then cut to 1000000000. The result therefore fits an int, which handleHeader relies on
    // when it casts.
    const long long limit = 1000000000LL;
    bool negative = *text == '-';
    if (negative) text++;
    long long value = 0;
    while (isDigit(*text)) {
        if (value < limit) value = value * 10 + (*text - '0');
        text++;
    }
    if (value > limit) value = limit;
    return negative ? -value : value;
}

// Returns -1 for anything that is no hex digit, and the decoders test for a negative value. They
// pass bytes as unsigned char, so a byte of 128 or more stays positive.
int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Counts for a year without a leap day; parseDate adds the 29th of February itself.
const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
}  // namespace

// ---- word reader ---------------------------------------------------------------------------

HTTPWordReader::HTTPWordReader(RequestInputStream& in,
                               std::chrono::steady_clock::time_point deadline)
    : in(in), deadline(deadline) {}

// The clock is looked at only when no byte is waiting, so bytes that have already arrived are
// handed out even after the deadline. Since the remaining time is worked out anew for each wait, a
// peer that sends single bytes cannot stretch the total.
void HTTPWordReader::waitForInput() {
    if (in.available() > 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || in.waitReadable(static_cast<int>(left)) == 0) throw new Exception(timeoutText);
}

int HTTPWordReader::read() {
    waitForInput();
    return in.read();
}

// Puts the byte back through mark and reset, so the reader holds no bytes of its own. That is why
// a POST body still starts at the right place in the stream once the head has been read. At the
// end of input nothing was taken, so there is nothing to put back.
int HTTPWordReader::peek() {
    waitForInput();
    in.mark(1);
    int c = in.read();
    if (c >= 0) in.reset();
    return c;
}

HTTPWordReader::Token HTTPWordReader::next() {
    int c;
    do {
        c = read();
    } while (c >= 0 && c <= 32 && c != '\r' && c != '\n');
    if (c < 0) return End;
    if (c == '\n') return EndOfLine;
    if (c == '\r') {
        // The byte behind a CR must be seen before the line end can be reported, so after a lone
        // CR this waits for the next byte, the end of input or the deadline.
        if (peek() == '\n') read();
        return EndOfLine;
    }
    char text[maxWordLength + 1];
    int length = 0;
    text[length++] = static_cast<char>(c);
    if (c != ':' && c != ',') {
        // At the length limit the rest of a long word stays in the stream and becomes the next
        // word: 1500 bytes without a separator come out as words of 1024 and 476 bytes.
        while (length < maxWordLength) {
            int d = peek();
            if (d < 0) return End;  // the connection ended inside the word: the word is lost
            if (d <= 32 || d == ':' || d == ',') break;
            text[length++] = static_cast<char>(read());
        }
    }
    current = bytesToString(std::string(text, length));
    return Word;
}

// ---- request -------------------------------------------------------------------------------

HTTPRequest::HTTPRequest() : contentLength(0), ifModifiedSince(0) {}

HTTPRequest::HTTPRequest(RequestInputStream& in, int timeoutMilliseconds)
    : contentLength(0), ifModifiedSince(0) {
    HTTPWordReader reader(
        in, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds));
    readRequestLine(reader);
    if (isWebMethod()) readHeaders(reader);
}

bool HTTPRequest::isWebMethod() const {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
           method.equalsIgnoreCase("POST");
}

// Fills method, uri and protocol in that order. A URI longer than one word fails here: its second
// piece is taken as the protocol, and the real protocol then stands where the line end must be,
// which throws "EOL expected".
void HTTPRequest::readRequestLine(HTTPWordReader& reader) {
    if (reader.next() != HTTPWordReader::Word) throw new Exception("method expected");
    method = reader.word();
    if (!isWebMethod()) return;
    if (reader.next() != HTTPWordReader::Word) throw new Exception("URI expected");
    uri = reader.word();
    // Colons split words, so a URI that contains ':' is put together again here.
    for (;;) {
        if (reader.next() != HTTPWordReader::Word) throw new Exception("protocol expected");
        if (!reader.word().equals(":")) break;
        uri.append(":");
        if (reader.next() != HTTPWordReader::Word) throw new Exception("protocol expected");
        uri.append(reader.word());
    }
    protocol = reader.word();
    if (reader.next() != HTTPWordReader::EndOfLine) throw new Exception("EOL expected");
}

void HTTPRequest::readHeaders(HTTPWordReader& reader) {
    std::vector<String> words;
    for (;;) {
        HTTPWordReader::Token token = reader.next();
        // A peer that closes its side after a complete header line sent all it had.
        if (token == HTTPWordReader::EndOfLine || token == HTTPWordReader::End) return;
        // A copy is needed, because the following next() overwrites the reader's current word.
        String name(reader.word());
        if (reader.next() != HTTPWordReader::Word || !reader.word().equals(":"))
            throw new Exception(": expected");
        words.clear();
        while ((token = reader.next()) == HTTPWordReader::Word) {
            // Words beyond the limit are still read but dropped, so memory stays bounded and the
            // next round starts at the beginning of a header line.
            if (static_cast<int>(words.size()) <= maxValueWords) words.push_back(reader.word());
        }
        if (token == HTTPWordReader::End) throw new Exception("EOL expected");
        handleHeader(name, words.data(), static_cast<int>(words.size()));
    }
}

// Called once for each header line, with count 0 for an empty value, so words may be read only
// after count was checked. When a header is repeated, the last Host, If-Modified-Since or
// Content-Length wins, while languages of several Accept-Language lines add up.
void HTTPRequest::handleHeader(const String& name, const String* words, int count) {
    if (theLog().debugEnabled("HTTPRequest")) {
        String value;
        for (int i = 0; i < count; i++) {
            if (i > 0) value.append(" ");
            value.append(words[i]);
        }
        theLog().debug("HTTPRequest",
                       temp.append("- <").append(name).append("> <").append(value).append(">"));
    }
    if (name.equalsIgnoreCase("Host")) {
        if (count > 0) host = words[0];
    } else if (name.equalsIgnoreCase("Accept-Language")) {
        for (int i = 0; i < count; i++) {
            // Commas are words of their own: "de,en;q=0.5" adds "de" and then "en;q=0.5".
            if (!words[i].equals(",")) languages.add(words[i].cStr());
        }
    } else if (name.equalsIgnoreCase("If-Modified-Since")) {
        ifModifiedSince = parseDate(words, count);
    } else if (name.equalsIgnoreCase("Content-Length")) {
        long long length = count > 0 ? readDecimal(words[0].cStr()) : 0;
        // A negative length would make the body reader misbehave; it means no body.
        contentLength = length < 0 ? 0 : static_cast<int>(length);
    }
}

// For "Sun, 06 Nov 1994 08:49:37 GMT" the day is at index 2, and days becomes 24 * 365 + 6 + 304 +
// 6 - 1 = 9075. With 31777 seconds for the time of day the result is 784111777. The zone word is
// not looked at. The result 0 also stands for "no date", and HTTPResponse::setFile then sends the
// file unconditionally.
int HTTPRequest::parseDate(const String* words, int count) {
    int i = 0;
    if (count < 1) return 0;
    if (words[0].length() == 3) {  // a day name, then its ","
        i = 1;
        if (i < count && words[i].equals(",")) i++;
    }
    // day, month, year, hours, ":", minutes, ":", seconds
    if (count - i < 8) return 0;
    long long day = readDecimal(words[i].cStr());
    int month = 11;  // an unknown month name counts as December
    for (int m = 0; m < 12; m++) {
        if (words[i + 1].equals(monthNames[m])) {
            month = m;
            break;
        }
    }
    long long year = readDecimal(words[i + 2].cStr());
    long long hours = readDecimal(words[i + 3].cStr());
    long long minutes = readDecimal(words[i + 5].cStr());
    long long seconds = readDecimal(words[i + 7].cStr());
    if (year < 1970) return 0;
    // (year - 1969) / 4 counts the leap days of the years before this one: 0 for 1972, 1 for 1973.
    long long days = (year - 1970) * 365 + (year - 1969) / 4 + daysBeforeMonth[month] + day - 1;
    // From March on, a leap year's own extra day counts too. Testing for 4 alone is enough: 2000
    // was a leap year, and 2100 lies beyond what the int result can hold.
    if (month >= 2 && year % 4 == 0) days++;
    long long value = days * 86400 + hours * 3600 + minutes * 60 + seconds;
    if (value < 0 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

bool HTTPRequest::percentDecodePath(const std::string& uri, std::string& decoded) {
    size_t query = uri.find('?');
    size_t end = query == std::string::npos ? uri.size() : query;
    decoded.clear();
    decoded.reserve(uri.size());
    for (size_t i = 0; i < end; i++) {
        int c = static_cast<unsigned char>(uri[i]);
        // Both digits must lie before the '?', so an escape never reaches into the query.
        if (c == '%' && i + 2 < end) {
            int high = hexValue(static_cast<unsigned char>(uri[i + 1]));
            int low = hexValue(static_cast<unsigned char>(uri[i + 2]));
            if (high >= 0 && low >= 0) {
                c = high * 16 + low;
                i += 2;
            }
        }
        // Tests received and decoded bytes alike. On refusal decoded holds only the part built so
        // far.
        if (c < 32 || c == 127) return false;
        decoded.push_back(static_cast<char>(c));
    }
    decoded.append(uri, end, std::string::npos);
    return true;
}

std::string HTTPRequest::percentEncodePath(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size() + 16);
    for (char c : path) {
        // The unsigned copy keeps the index into digits within 0 to 15: the byte C3 gives 12 and
        // 3, so "%C3", where a negative char would index before the table.
        unsigned char byte = static_cast<unsigned char>(c);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '@';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

// Call this once for each request: a second call would turn the text "%41" that came from "%2541"
// into "A". Since "%2E%2E" comes out as "..", a check of the path for such parts has to look at
// the uri after this call.
bool HTTPRequest::decodePath() {
    std::string decoded;
    if (!percentDecodePath(std::string(uri.cStr(), static_cast<size_t>(uri.length())), decoded))
        return false;
    uri = bytesToString(decoded);
    return true;
}

// Example: "a=1%26b&c=2" becomes the lines "a=1&b" and "c=2"; with webStart it becomes "a=1", "b"
// and "c=2".
String HTTPRequest::decodeForm(const char* bytes, int count, bool webStart) {
    std::string out;
    out.reserve(count > 0 ? count : 0);
    auto takeReceived = [&out](char c) {
        if (c == '+')
            out.push_back(' ');
        else if (c == '&')
            out.push_back('\n');
        else
            out.push_back(c);
    };
    for (int i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '%' && i + 2 < count) {
            int high = hexValue(static_cast<unsigned char>(bytes[i + 1]));
            int low = hexValue(static_cast<unsigned char>(bytes[i + 2]));
            // The two bytes are skipped even when they are no hex digits, so "%zz" gives a single
            // '_'.
            i += 2;
            int value = (high < 0 || low < 0) ? '_' : high * 16 + low;
            char decoded = value < 128 ? static_cast<char>(value) : '_';
            if (!webStart)
                out.push_back(decoded);
            else if (decoded != '\r')
                takeReceived(decoded);
        } else if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < count) {
                i++;
                if (bytes[i] != '\n') out.push_back(bytes[i]);
            }
        } else {
            takeReceived(c);
        }
    }
    return bytesToString(out);
}
