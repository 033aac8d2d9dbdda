// The job history shown on the status pages: a ring of the last 100 finished jobs as ready HTML
// table rows, and the counters of successful jobs and their megabytes (since start and before,
// from the history file "sessions" read at start-up). Written by the job threads after every
// copy (the job record) and read by the web threads; one mutex guards ring and counters.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/String.h"

class ConfigSnapshot;

class History {
public:
    static constexpr int capacity = 100;  // rows kept in the ring

    struct Counters {
        int stored = 0;              // rows in the ring, at most capacity
        int dropped = 0;             // rows overwritten so far
        int sequence = 0;            // rows ever added
        int sessionsSinceStart = 0;  // successful jobs since start (after loadHistory)
        long long mbSinceStart = 0;  // their megabytes
        int sessionsBefore = 0;      // the same, read from the history file at start-up
        long long mbBefore = 0;
    };

    History() = default;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Adds one job. A result containing "OK" counts as successful. Texts from clients (user and
    // project texts) and from tools (the result) are HTML-escaped in the row. project holds the
    // four project texts (from, to, label, contents); may be null (all empty). Reads the
    // settings `showUsers` and `askForProjectInfo` of settings (their lookup errors pass on).
    void addHistory(const ConfigSnapshot& settings, const char* date, const char* time,
                    const char* user, long long kb, const char* result, const char* const* project);
    // Reads the history file `logDir` + "/sessions" once at start-up (a missing file is no
    // error), then moves the counters since start into the "before" counters. Its rows are
    // shown as settings say.
    void loadHistory(const ConfigSnapshot& settings);
    // The same for a given file (tests).
    void loadHistoryFrom(const ConfigSnapshot& settings, const char* path);

    // One job as the machine-readable status shows it (the user already "anonymous" when
    // users are not shown).
    struct Entry {
        int number = 0;
        std::string date, time, user, result;
        long long kb = 0;
        std::string project[4];
    };

    // Up to count rows (without <tr>), newest first, copied under the mutex.
    std::vector<std::string> newestRows(int count);
    // Up to count entries, newest first, copied under the mutex.
    std::vector<Entry> newestEntries(int count);
    Counters counters();
    // Empties the ring and the counters (tests).
    void clear();

    // historyWord::of and historyWord::textOf (foundation/HistoryWord.h).
    static std::string fileWord(const std::string& text);
    static std::string textOfWord(const std::string& word, bool underscores);

    // The words of one line of the history file as addHistory takes them; false for a line
    // whose sixth word is not a number. '_' in the result and project words stands for a blank;
    // the user word keeps its "_" (user names often have them).
    struct FileLine {
        std::string date, time, user, result;
        std::string project[4];
        long long bytes = 0;
    };
    static bool parseLine(const char* line, FileLine& out);
    // Text with &, <, >, " and ' replaced by their HTML entities.
    static std::string escape(const char* text);

private:
    std::mutex mutex;  // guards rows and counts
    std::string rows[capacity];
    Entry entries[capacity];  // the same jobs as rows, slot by slot
    Counters count;
};

// The process-wide history (created on first use, never destroyed).
History& theHistory();
