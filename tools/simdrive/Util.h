// Small helpers shared by the simulated tools: text handling, number parsing, output with the
// real tools' redraw characters, and waits scaled by the simulation's clock setting.
// Untrusted input: command-line words handed in by the caller. Failures are reported by return
// values; nothing here exits the process.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

// The name the program was started under, as typed (used in error prefixes like the real tools).
extern std::string progName;

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string trim(const std::string& s);
std::vector<std::string> splitWords(const std::string& s);
std::string basenameOf(const std::string& path);

// Parses a decimal number; false when the whole text is not one.
bool parseLong(const std::string& text, long long* value);

// Parses a size in the notation of the writing tools: a number optionally followed by
// "s" (2048-byte sectors), "k", "m" or "b" (512-byte blocks); plain numbers are bytes.
bool parseSize(const std::string& text, long long* bytes);

// printf to a stream and flush at once, so that a reader of a pipe sees each piece when it is
// printed (the server reacts to single lines while the tool runs).
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Waits the given number of simulated seconds (scaled by the "tick" setting; 0 returns at once).
void simSleep(double simulatedSeconds);

// Seconds since an arbitrary start, for elapsed-time reports.
double monotonicSeconds();
// Seconds since the epoch, for times kept in the state files between runs.
double wallSeconds();

// "%4ld.%03lds" form of the real tools' time reports.
std::string timeText(double seconds);

// Reads a whole small text file; empty when it cannot be read.
std::string readTextFile(const std::string& path);
// Writes a whole file through a temporary and a rename so that readers never see half of it.
bool writeFileAtomic(const std::string& path, const std::string& contents);
bool fileExists(const std::string& path);

// Owns a file descriptor and closes it when it goes out of scope (a negative value owns nothing).
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Closes the descriptor held so far and takes the new one.
    void reset(int next = -1);

private:
    int fd;
};
bool makeDirs(const std::string& path);

}  // namespace sim
