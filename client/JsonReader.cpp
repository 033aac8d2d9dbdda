// Reads JSON. Untrusted input: the whole document; depth is limited to 64 levels and every
// malformed piece throws JsonError.
#include "client/JsonReader.h"

#include <cstdlib>

namespace tukp {

namespace {

// Builds a tree of JsonValue from a JSON text by recursive descent. JsonValue::parse puts a Reader
// on the text, document() reads one value and then insists on the end of the text, and read()
// picks a branch by the first character, coming back to itself through readObject() and
// readArray(). The reading methods share one position, at, which only moves forward: each starts
// on its first character and leaves at just behind what it took. The first error throws out of the
// whole descent, so no partial tree comes back.
constexpr int maxDepth = 64;

class Reader {
public:
    explicit Reader(const std::string& text) : text(text) {}

    JsonValue document() {
        JsonValue value = read(0);
        blanks();
        // Only blanks may follow the value: "{} x" fails here with at on the x, byte 3.
        if (at != text.size()) fail("text after the document");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw JsonError(std::string("status document: ") + what + " at byte " + std::to_string(at));
    }

    void blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
            at++;
    }

    // Moves on only when the whole word matches. Near the end compare() sees just the characters
    // that are left, so "tru" is a mismatch and not a read past the text.
    bool take(const char* word) {
        size_t length = std::char_traits<char>::length(word);
        if (text.compare(at, length, word) != 0) return false;
        at += length;
        return true;
    }

    JsonValue read(int depth) {
        // The outermost value has depth 0 and each container adds one, so a value at depth 65 is
        // refused. Without a limit a long run of '[' would recurse until the stack is used up.
        if (depth > maxDepth) fail("nesting too deep");
        blanks();
        if (at >= text.size()) fail("unexpected end");
        JsonValue value;
        char c = text[at];
        if (c == '{') {
            value.kind = JsonValue::Object;
            readObject(value, depth);
        } else if (c == '[') {
            value.kind = JsonValue::Array;
            readArray(value, depth);
        } else if (c == '"') {
            value.kind = JsonValue::String;
            value.text = readString();
        } else if (take("true")) {
            value.kind = JsonValue::Boolean;
            value.boolean = true;
        } else if (take("false")) {
            // boolean keeps its default, false.
            value.kind = JsonValue::Boolean;
        } else if (take("null")) {
            value.kind = JsonValue::Null;
        } else {
            // No other kind is left, so readNumber() also reports a stray character, such as the
            // ']' after the comma in "[1,]".
            value.kind = JsonValue::Number;
            value.number = readNumber();
        }
        return value;
    }

    void readObject(JsonValue& value, int depth) {
        at++;
        blanks();
        // The empty object is settled before the loop, which demands a member each time round.
        // That is also why a comma right before '}' fails.
        if (at < text.size() && text[at] == '}') {
            at++;
            return;
        }
        for (;;) {
            blanks();
            if (at >= text.size() || text[at] != '"') fail("member name expected");
            std::string name = readString();
            blanks();
            if (at >= text.size() || text[at] != ':') fail("':' expected");
            at++;
            // A name that comes twice keeps its last value.
            value.members[name] = read(depth + 1);
            blanks();
            if (at < text.size() && text[at] == ',') {
                at++;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                at++;
                return;
            }
            fail("',' or '}' expected");
        }
    }

    void readArray(JsonValue& value, int depth) {
        at++;
        blanks();
        if (at < text.size() && text[at] == ']') {
            at++;
            return;
        }
        for (;;) {
            value.items.push_back(read(depth + 1));
            blanks();
            if (at < text.size() && text[at] == ',') {
                at++;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                at++;
                return;
            }
            fail("',' or ']' expected");
        }
    }

    unsigned hex4() {
        // One test covers all four digits, so the loop can index without checking the end.
        if (at + 4 > text.size()) fail("short \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; i++) {
            char c = text[at++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return code;
    }

    // Spreads the code over one to four bytes, six bits in each byte after the first. For example
    // 0xE9 takes the second branch and gives 0xC3 0xA9.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    void escape(std::string& out) {
        if (at >= text.size()) fail("unexpected end");
        char c = text[at++];
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                fail("bad escape");
        }
        unsigned code = hex4();
        if (code >= 0xD800 && code < 0xDC00 && take("\\u")) {
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("bad surrogate pair");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;  // a lone surrogate
        }
        appendUtf8(out, code);
    }

    // Callers make sure that at is on the opening quote; it ends behind the closing one.
    std::string readString() {
        at++;  // the opening quote
        std::string out;
        while (at < text.size()) {
            char c = text[at++];
            if (c == '"') return out;
            if (c == '\\') {
                escape(out);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in a string");
            } else {
                out += c;
            }
        }
        fail("unterminated string");
    }

    double readNumber() {
        // c_str() ends in a zero byte, so strtod stops at the end of the text at the latest.
        const char* start = text.c_str() + at;
        char* end = nullptr;
        double n = std::strtod(start, &end);
        // strtod leaves end at start when it could convert nothing.
        if (end == start) fail("value expected");
        at += static_cast<size_t>(end - start);
        return n;
    }

    // A reference, not a copy: the string must outlive the Reader. parse() keeps to this, since
    // its Reader lasts for one expression.
    const std::string& text;
    size_t at = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
    // Static, so the reference stays valid after the return and lookups can be chained: a missing
    // member gives a null value, and looking into that gives null again. A member that is null
    // looks the same as a missing one.
    static const JsonValue none;
    if (kind != Object) return none;
    auto found = members.find(name);
    return found == members.end() ? none : found->second;
}

const std::string& JsonValue::str() const {
    static const std::string empty;
    return kind == String ? text : empty;
}

JsonValue JsonValue::parse(const std::string& document) {
    return Reader(document).document();
}

}  // namespace tukp
