// The daemon's log: every diagnostic of the server goes through one process-wide Log into the
// file "log" of the log directory (or standard output). Each message becomes one line
//   hhmmss T<thread number, 5 digits> L<level> <text>
// Consecutive identical messages collapse into "repeated N times", the file is archived once a
// day under yesterday's date, and a bounded excerpt of recent lines is kept in memory for the
// support form of the web interface. Debug output is enabled per category name.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/LogSettings.h"
#include "foundation/MessageText.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"

class Thread;

class Log {
public:
    static constexpr int32_t validMagic = 2411;

    // Constructed with no file: messages are dropped until open().
    Log();
    ~Log();

    // Where the log reads the configured level, debug categories and directory from; null
    // restores the defaults of LogSettings. The source must outlive every later message.
    static void useSettings(const LogSettings* source);
    // The settings in use (the installed source or the defaults).
    static const LogSettings& settings();

    // toStdout: write to standard output. Otherwise append to the setting `logDir` + "/log";
    // when that cannot be opened (or the setting is missing) every message is silently dropped.
    void open(bool toStdout);
    // As open(false), in the given directory instead of the setting.
    void openIn(const char* logDir);
    // Closes the file and opens the same path again, so an outside rotation can move it away.
    // Nothing when the log goes to standard output or is not open.
    void reopen();

    // Logs text at level (the String form takes MessageText chains too).
    void print(int level, const char* text);
    void print(int level, const String& text);
    // Format into at most 1023 characters and log at level 3, respectively level 4.
    void printf3(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void printf4(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs category + " " + text at the active level when the log level is above 8 or the
    // `debug` setting contains category as a substring (so "Process::start" enables
    // "Process").
    void debug(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void debug(const char* category, const String& text);
    // True when debug(category, ...) would write; lets callers skip building expensive texts.
    bool debugEnabled(const char* category) const;
    // Logs at level 1 and marks the support excerpt with "--> error" (a writing job failed).
    void error(const String& text);

    // The whole support excerpt as a new heap String (the caller deletes it).
    // Afterwards the excerpt holds only its start-up head again.
    String* takeSupportText();

    // The descriptor of the open log file, or -1. For the crash-signal handler, which may only
    // write(2) a fixed line; it may see a descriptor that a concurrent reopen just replaced.
    int fileDescriptor() const { return fd.load(); }

    // Test seam: when set, called by a write while it holds the log's lock (and before the line
    // reaches the file), so a test can log from inside a write. Null in the daemon.
    static void (*insideWriteHook)(Log& log);

    // Called with the log's directory after each daily archive, with the log's lock held (it
    // must return at once). The daemon tidies the archives there; null by default.
    void setArchivedHook(void (*hook)(const std::string& logDir)) { archivedHook = hook; }

    // paths::join (foundation/PathJoin.h); a null dir or name counts as empty.
    static std::string joinPath(const char* dir, const char* name);

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

private:
    // The core of every operation: filters, converts and writes; never throws.
    void write(int level, const char* text);
    void write(int level, const String& text);
    bool passesFilter(int level) const;
    void writeConverted(int level, const std::string& line);
    // Steps done with `lock` held.
    void writeLocked(int level, const std::string& line);
    void flushRepeatCount(int activeLevel);
    void archiveIfNewDay(int activeLevel, time_t now, int hour);
    void addToSupportText(const std::string& composed, const std::string& line);
    void openFileLocked();
    void closeFileLocked();
    void vdebug(const char* category, const char* format, va_list args);
    // The body of printf3 and printf4: formats and writes at level unless the level is filtered.
    void vprintAt(int level, const char* format, va_list args);
    static int activeLevel();

    std::mutex lock;           // serialises writers, reopening and the support excerpt
    int32_t repeatCount;       // times lastLine was repeated since it was written
    String lastLine;           // the last converted line, with its "\n"
    int32_t lastLevel;         // level of lastLine
    int32_t lastHour;          // hour (0..23) of the previous line; an earlier hour means midnight
    FILE* file;                // the stream written to; null when closed; stdout with --stdout
    StringBuffer supportText;  // the excerpt for the support form
    int32_t headEnd;           // end of the start-up head of supportText
    int32_t cutStart;          // where the next cut starts (= headEnd)
    int32_t cutEnd;            // where the next cut ends
    int32_t supportLines;      // line counter of the excerpt
    int32_t valid;             // validMagic once constructed; every operation checks it
    std::atomic<Thread*> writerThread;  // thread inside a write holding `lock`, or null

    void (*archivedHook)(const std::string& logDir) = nullptr;
    std::string path;     // the log file's path; empty for standard output
    std::atomic<int> fd;  // descriptor of `file`, or -1
};

// The process-wide log, created on first use and never destroyed (threads that still run while
// the process exits never touch a destroyed log).
Log& theLog();

// Null until the daemon sets it (right after loading the configuration); code that may run
// before that, such as the string library's diagnostics, stays silent while it is null.
extern Log* logPointer;
