// Helpers shared by the simulated tools (see Util.h).
// Untrusted input: command-line words. Failures are return values.
#include "Util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Settings.h"

namespace sim {

// Text, number, output, time and file helpers that the tools call independently of each other.
// Failures come back as false or an empty string, and the number parsers leave the caller's value
// untouched when they fail. The one tie to the rest is simSleep, which takes its scale from
// Settings; the settings loader in turn uses the text and file helpers here.
std::string progName = "simdrive";

// A text shorter than the prefix compares unequal, so no length test is needed.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The length test must come first: the unsigned subtraction would wrap for a text shorter than the
// suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Splits at spaces and tabs only. Runs of them make no empty words, and trailing ones leave start
// equal to i, which adds nothing.
std::vector<std::string> splitWords(const std::string& s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') i++;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

std::string basenameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool parseLong(const std::string& text, long long* value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it, so an old error would make a good
    // number fail. Leading blanks and a sign are accepted, trailing characters are not.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

bool parseSize(const std::string& text, long long* bytes) {
    if (text.empty()) return false;
    std::string digits = text;
    long long factor = 1;
    char last = text.back();
    if (last == 's' || last == 'S') factor = 2048;
    if (last == 'k' || last == 'K') factor = 1024;
    if (last == 'm' || last == 'M') factor = 1024 * 1024;
    if (last == 'b' || last == 'B') factor = 512;
    // A factor still at 1 means no known suffix, so the whole text must be a number: "10s" gives
    // 10 * 2048 = 20480, "10x" fails in parseLong.
    if (factor != 1) digits = text.substr(0, text.size() - 1);
    long long n = 0;
    if (!parseLong(digits, &n) || n < 0) return false;
    *bytes = n * factor;
    return true;
}

static void vprint(FILE* f, const char* fmt, va_list ap) {
    vfprintf(f, fmt, ap);
    fflush(f);
}

void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(stdout, fmt, ap);
    va_end(ap);
}

void err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(stderr, fmt, ap);
    va_end(ap);
}

void simSleep(double simulatedSeconds) {
    double real = simulatedSeconds * Settings::get().tick;
    if (real <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(real);
    // With tick 0.05, 2 simulated seconds are 0.1 real ones: 0 whole seconds and about 100000000
    // nanoseconds.
    ts.tv_nsec = static_cast<long>((real - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the time left in ts when a signal interrupts it, so the retry waits only
    // for the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// This clock does not jump when the system time is set, so differences stay usable as durations.
double monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string timeText(double seconds) {
    // Rounded to whole milliseconds before splitting, so 1.9996 becomes 2000 and prints as 2.000,
    // with the carry into the seconds done.
    long ms = static_cast<long>(seconds * 1000.0 + 0.5);
    char buf[64];
    snprintf(buf, sizeof buf, "%4ld.%03lds", ms / 1000, ms % 1000);
    return buf;
}

// The caller cannot tell a missing file from an empty one.
std::string readTextFile(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

bool writeFileAtomic(const std::string& path, const std::string& contents) {
    // The temporary lies beside the target, so the rename stays within one directory; the process
    // number keeps two processes from sharing it.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The old file stays in place until the rename succeeds; on failure only the temporary is
    // removed.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Must not be given the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int next) {
    if (fd >= 0) close(fd);
    fd = next;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool makeDirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        // Creates each level in turn: "/a/b" makes "/a", then "/a/b". The leading slash is
        // skipped, and a level that already exists is no failure.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

}  // namespace sim
