// The terminal status view. Untrusted input: the server's HTTP answer (at most 4 MB, 10 s) and
// the texts of its status document, stripped of control characters before they are printed.
#include "client/StatusView.h"

#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tukp {

namespace {

// The limits hold for one fetchPage() call. An answer is checked against maxAnswer after each
// read, so it can pass 4 MB by at most one buffer before the call fails, and answerTimeoutMs
// applies to each wait for more bytes.
constexpr size_t maxAnswer = 4 << 20;
constexpr int answerTimeoutMs = 10000;
constexpr int watchIntervalMs = 2000;

// Owns one socket for the length of a scope. fetchPage() leaves by exceptions at many points, and
// the destructor closes the socket on each of those paths; -1 means there is nothing to close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns a connected socket that the caller must close. A name may resolve to several IPv4 and
// IPv6 addresses; they are tried in the order of the resolver, and only when none accepts does the
// call fail.
int connectTo(const ConnectionOptions& options) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw ConnectionError("cannot find the server " + options.host);
    // Frees the address list on the early return as well as on the throw below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
        ::close(fd);
    }
    throw ConnectionError("cannot connect to " + options.host + ":" + port);
}

// Texts from the server without control characters (no escape sequences reach the terminal).
std::string printable(const std::string& text) {
    std::string out;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
    // below 0x20 and turn UTF-8 letters into question marks. Tabs and line breaks are replaced
    // too, so a text cannot break its line.
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return out;
}

// Hours appear only when needed: 125 seconds give "02:05", 3661 give "1:01:01". Negative values
// count as zero.
std::string duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string bar(long long percent, int cells) {
    // The clamp keeps both lengths below from becoming negative; cast to size_t, a negative count
    // would be a huge string length.
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    // Rounds down, so the bar is full only at 100: with 20 cells, 45 percent fills 9 and 99
    // percent fills 19.
    int full = static_cast<int>(percent * cells / 100);
    return "[" + std::string(static_cast<size_t>(full), '#') +
           std::string(static_cast<size_t>(cells - full), '.') + "]";
}

std::string who(const JsonValue& person) {
    std::string text = printable(person["user"].str());
    if (!person["peer"].str().empty()) text += "@" + printable(person["peer"].str());
    return text;
}

// Builds the line from the fields that are present. A writer with a percent gets stage, bar and
// the optional speed, time and fifo; one without shows its state and, if reserved, the time left.
std::string writerLine(const JsonValue& w, int width) {
    // The label, as `tukp writers` shows it (without the blanks its cut may leave) and
    // --writer takes it.
    std::string line = printable(w["label"].str());
    // For an empty or all-blank label find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    // Pads short labels so that the columns after them line up; a longer label is kept whole and
    // shifts its own line.
    if (line.size() < 34) line.resize(34, ' ');
    std::string state = w["state"].str();
    if (!w["percent"].isNull()) {
        line += " " + printable(w["stage"].str());
        int cells = width >= 120 ? 30 : 20;
        char pct[16];
        std::snprintf(pct, sizeof pct, " %3lld%%", w["percent"].integer());
        line += " " + bar(w["percent"].integer(), cells) + pct;
        if (!w["speedKBps"].isNull())
            line += " " + std::to_string(w["speedKBps"].integer()) + " KB/s";
        if (!w["secondsLeft"].isNull())
            line += " " + duration(w["secondsLeft"].integer()) + " left";
        if (!w["fifo"].isNull()) line += " fifo " + std::to_string(w["fifo"].integer()) + "%";
    } else {
        line += " " + printable(state);
        if (!w["reservedSecondsLeft"].isNull())
            line += " for " + duration(w["reservedSecondsLeft"].integer());
    }
    if (!w["owner"].isNull()) line += "  " + who(w["owner"]);
    return line + "\n";
}

}  // namespace

// Throws ConnectionError for each failure, including any status other than 200, so a returned
// string is the body of a successful answer.
std::string fetchPage(const ConnectionOptions& options, const std::string& path) {
    Descriptor socket;
    socket.fd = connectTo(options);
    // With HTTP/1.0 and no keep-alive the server closes the connection after its answer. The read
    // loop relies on this: end of stream marks the end of the body, and no length header is
    // evaluated.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + options.host + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the process.
    if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw ConnectionError("the server closed the connection");
    std::string answer;
    char buffer[65536];
    for (;;) {
        pollfd wait = {socket.fd, POLLIN, 0};
        if (::poll(&wait, 1, answerTimeoutMs) <= 0)
            throw ConnectionError("no answer from the server");
        ssize_t n = ::read(socket.fd, buffer, sizeof buffer);
        if (n < 0) throw ConnectionError("the connection to the server failed");
        if (n == 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > maxAnswer) throw ConnectionError("the server's answer is too long");
    }
    size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || body == std::string::npos)
        throw ConnectionError("the server's answer is not HTTP");
    // The check above guarantees at least 9 characters ("HTTP/" and the blank line), so substr(9)
    // cannot throw. In "HTTP/1.0 200 OK" the code starts at position 9.
    std::string status = answer.substr(9, 3);
    if (status != "200")
        throw ConnectionError("the server answered " +
                              printable(answer.substr(9, answer.find('\r') - 9)) + " for " + path);
    return answer.substr(body + 4);
}

// Only formats and does no input or output. Each writer's line is followed by its waiting jobs, in
// the order of the document.
std::string renderStatus(const JsonValue& status, int width) {
    const JsonValue& connections = status["connections"];
    const JsonValue& store = status["store"];
    std::string out = "RIZedezuv " + printable(status["version"].str()) + ": " +
                      std::to_string(connections["open"].integer()) + " of " +
                      std::to_string(connections["max"].integer()) + " connections";
    // Without a usedMB value the spool part is left out and the first line ends after the
    // connections.
    if (!store["usedMB"].isNull()) {
        out += ", spool " + std::to_string(store["usedMB"].integer()) + " of " +
               std::to_string(store["limitMB"].integer()) + " MB in " +
               std::to_string(store["sessions"].integer()) + " sessions";
    }
    out += "\n";
    for (const JsonValue& w : status["writers"].items) {
        out += writerLine(w, width);
        for (const JsonValue& job : w["queue"].items) {
            out += "     waiting " + std::to_string(job["rank"].integer()) + ". " + who(job) +
                   " for " + printable(job["wants"].str()) + " since " +
                   duration(job["waitingSeconds"].integer()) + "\n";
        }
    }
    return out;
}

// Returns the exit status: 0 after a single print, 130 when a watch is interrupted. Exceptions
// from fetching or parsing pass to the caller and end a watch too.
int showStatus(const ConnectionOptions& options, bool json, bool watch, bool (*interrupted)()) {
    for (;;) {
        std::string document = fetchPage(options, "/status.json");
        if (json) {
            std::fputs(document.c_str(), stdout);
        } else {
            // The size is asked anew for each redraw, so a resized window takes effect at the next
            // one. When standard output is a pipe or file the ioctl fails and 80 columns are
            // assumed.
            winsize size = {};
            int width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                            ? size.ws_col
                            : 80;
            std::string view = renderStatus(JsonValue::parse(document), width);
            // The screen is cleared only after the new view is complete, so the old one stays
            // visible during the fetch. Output to a file or pipe gets no escape sequences.
            if (watch && isatty(STDOUT_FILENO)) std::fputs("\x1b[H\x1b[2J", stdout);
            std::fputs(view.c_str(), stdout);
        }
        std::fflush(stdout);
        if (!watch) return 0;
        // Waits in 20 steps of 100 ms so that Ctrl-C is noticed soon. The pause starts after
        // printing, so the time of the fetch adds to the interval.
        for (int waited = 0; waited < watchIntervalMs; waited += 100) {
            if (interrupted()) return 130;
            usleep(100 * 1000);
        }
    }
}

}  // namespace tukp
