// Renders the status snapshot as JSON. Untrusted input: the snapshot's texts, escaped by quote.
#include "web/StatusJson.h"

#include <cstdio>

namespace StatusJson {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8Length(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0x82 fits no case and
    // gives 0.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // This bound must come before the loop and the read of next, which index up to length - 1
    // bytes past i.
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; k++) {
        // Each following byte must have the form 10xxxxxx, that is 0x80 to 0xBF.
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    }
    // The second byte decides the range checks below, because the limits for E0, ED, F0 and F4
    // depend on it. For example E0 9F BF would spell U+07FF, which fits in two bytes, so it is
    // refused.
    unsigned char next = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (length == 2 && c < 0xC2) return 0;                                   // overlong
    if (length == 3 && c == 0xE0 && next < 0xA0) return 0;                   // overlong
    if (length == 3 && c == 0xED && next >= 0xA0) return 0;                  // surrogate
    if (length == 4 && c == 0xF0 && next < 0x90) return 0;                   // overlong
    if (length == 4 && (c > 0xF4 || (c == 0xF4 && next >= 0x90))) return 0;  // beyond U+10FFFF
    return length;
}

void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
        // The escape is six characters and a terminating zero, so it fits in eight bytes.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
    } else {
        out += static_cast<char>(c);
    }
}

// Builds one JSON object member by member, commas included.
class Object {
public:
    // The braces follow the object's lifetime: the constructor writes "{" and the destructor "}".
    // An Object must therefore go out of scope before anything that belongs after it is appended
    // to the same string.
    explicit Object(std::string& out) : out(out) { out += '{'; }
    ~Object() { out += '}'; }
    // Writes the comma, the name and the colon, then returns the shared output string. The caller
    // must append exactly one JSON value before the next member. The name is written unescaped, so
    // it has to be text that needs no escaping, like the literals passed here.
    std::string& member(const char* name) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
        return out;
    }
    void text(const char* name, const std::string& value) { member(name) += quote(value); }
    void number(const char* name, long long value) { member(name) += std::to_string(value); }
    // A number, or null when it is negative (unknown).
    void known(const char* name, long long value) {
        member(name) += value < 0 ? std::string("null") : std::to_string(value);
    }
    void flag(const char* name, bool value) { member(name) += value ? "true" : "false"; }

private:
    std::string& out;
    bool first = true;
};

void queuedJob(std::string& out, const QueuedJob& job, size_t rank, long long now) {
    Object o(out);
    o.number("rank", static_cast<long long>(rank));
    o.number("jobId", job.connectionId);
    o.text("user", job.user);
    o.text("peer", job.peer);
    o.text("wants", job.medium);
    o.number("since", job.since);
    // A start time at or after now, as when the clock was set back, gives 0 instead of a negative
    // wait.
    o.number("waitingSeconds", now > job.since ? now - job.since : 0);
}

void writer(std::string& out, const WriterStatus& w, long long now) {
    Object o(out);
    o.number("number", w.number);
    o.text("label", w.label);
    o.text("inquiry", w.inquiry);
    o.text("media", w.media);
    o.text("state", w.stateName);
    o.text("stage", w.stage);
    // States 0 (free) and 1 (reserved) have no running stage. Their progress figures hold defaults
    // such as a FIFO fill of 100, so they are written as null by passing -1 to known.
    bool busy = w.state != 0 && w.state != 1;
    o.known("percent", busy ? w.percent : -1);
    o.known("stageSeconds", busy ? w.stageSeconds : -1);
    o.known("secondsLeft", busy ? w.secondsLeft : -1);
    o.known("speedKBps", busy ? w.speedKBps : -1);
    o.known("fifo", busy ? w.fifo : -1);
    o.known("lowestFifo", busy ? w.lowestFifo : -1);
    o.known("reservedSecondsLeft", w.reservedSecondsLeft);
    // 0 means no owning connection and becomes null. The number can be present while "owner" is
    // null, because gather sets it even when users are not shown.
    o.known("jobId", w.jobId > 0 ? w.jobId : -1);
    std::string& owner = o.member("owner");
    if (w.hasOwner) {
        // who lives in this block so that its closing brace is written before the "queue" member
        // starts.
        Object who(owner);
        who.text("user", w.user);
        who.text("peer", w.peer);
    } else {
        owner += "null";
    }
    std::string& queue = o.member("queue");
    queue += '[';
    for (size_t i = 0; i < w.queue.size(); i++) {
        if (i > 0) queue += ',';
        // Ranks count from 1 over the jobs left in the queue. gather has already taken out the job
        // that holds the writer, so rank 1 is the first one really waiting.
        queuedJob(queue, w.queue[i], i + 1, now);
    }
    queue += ']';
}

void store(std::string& out, const StatusSnapshot& s) {
    Object o(out);
    bool known = s.store.haveStore;
    // Store figures that could not be had go out as null, which a reader can tell from a real 0.
    o.known("sessions", known ? s.store.sessionsTotal : -1);
    o.known("openSessions", s.connections.haveStore ? s.connections.openSessions : -1);
    o.number("maxOpenSessions", s.connections.maxOpenSessions);
    // Whole megabytes, rounded down: 1535 KB gives 1.
    o.known("usedMB", known ? s.store.sizeInKBytes / 1024 : -1);
    o.known("limitMB", known ? s.store.maxSizeInKBytes / 1024 : -1);
    o.number("maxMBPerSession", s.store.maxMBytesPerSession);
}

void recentJob(std::string& out, const History::Entry& job) {
    Object o(out);
    o.number("number", job.number);
    o.text("date", job.date);
    o.text("time", job.time);
    o.text("user", job.user);
    o.number("kb", job.kb);
    o.text("result", job.result);
    o.flag("ok", job.result.find("OK") != std::string::npos);
    std::string& project = o.member("project");
    project += '[';
    // Four entries are written for every job, empty ones as "", so the array has a fixed length
    // and a reader can go by position.
    for (int i = 0; i < 4; i++) {
        if (i > 0) project += ',';
        project += quote(job.project[i]);
    }
    project += ']';
}

}  // namespace

std::string quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The loop has no step of its own: each branch moves i on by the bytes it used, at least one,
    // so it always ends.
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
            // Just one byte is skipped, so a valid character right after a bad byte survives. A
            // text cut off after E2 82 yields two replacement characters, one for each byte.
            i++;
        } else if (length == 1) {
            appendEscaped(out, static_cast<unsigned char>(text[i]));
            i++;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    out += '"';
    return out;
}

std::string render(const StatusSnapshot& s) {
    std::string out;
    // A size estimate that saves reallocations, not a limit: 2 writers and 20 recent jobs reserve
    // 2048 + 1024 + 5120 = 8192 bytes.
    out.reserve(2048 + 512 * s.writers.size() + 256 * s.recentJobs.size());
    {
        // The enclosing block ends this object, and so writes its "}", before the final newline is
        // appended.
        Object o(out);
        o.number("schema", schemaVersion);
        o.text("version", s.version);
        o.number("time", s.now);
        // writers is another name for out, not a separate buffer, so the array must be closed with
        // "]" before the next member is asked for.
        std::string& writers = o.member("writers");
        writers += '[';
        for (size_t i = 0; i < s.writers.size(); i++) {
            if (i > 0) writers += ',';
            writer(writers, s.writers[i], s.now);
        }
        writers += ']';
        store(o.member("store"), s);
        {
            // The block closes "connections" before o writes its next member; "statistics" below
            // works the same way.
            Object c(o.member("connections"));
            c.number("open", s.connections.openConnections);
            c.number("max", s.connections.maxOpenConnections);
            c.number("refused", s.refusedConnections);
        }
        {
            Object st(o.member("statistics"));
            st.number("sessionsSinceStart", s.statistics.sessionsSinceStart);
            // The cast makes the addition run in long long.
            st.number("sessionsTotal", static_cast<long long>(s.statistics.sessionsSinceStart) +
                                           s.statistics.sessionsBefore);
            st.number("mbSinceStart", s.statistics.mbSinceStart);
            st.number("mbTotal", s.statistics.mbSinceStart + s.statistics.mbBefore);
        }
        std::string& recent = o.member("recentJobs");
        recent += '[';
        for (size_t i = 0; i < s.recentJobs.size(); i++) {
            if (i > 0) recent += ',';
            recentJob(recent, s.recentJobs[i]);
        }
        recent += ']';
    }
    out += '\n';
    return out;
}

}  // namespace StatusJson
