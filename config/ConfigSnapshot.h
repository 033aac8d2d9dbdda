// The settings in effect at one moment, as one immutable value: the active value of every item
// and the plain settings the file parser and the checks of a reload set (identity, paths, cached
// numbers, the writer records). A reload builds a new snapshot whole and publishes it with one
// atomic swap (Config::publishSnapshot); a reader holds the snapshot it took for as long as it
// needs consistent values (a job for its whole run), whatever reloads happen meanwhile.
//
// Untrusted input: item names asked for by other code (an unknown name throws, as Config's
// accessors do). Threads: a snapshot is never changed after it is built, so any number of
// threads read it without a lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/WriterRecord.h"

class Config;

class ConfigSnapshot {
public:
    // The values of config as they are now. Called by the thread that changes the
    // configuration (start-up, reload, a test's scoped setting), never concurrently with it.
    explicit ConfigSnapshot(const Config& config);

    // The active value of an item by name (case-insensitive). Each throws Exception
    // name + " does not exist" for an unknown item, and text/flag/number throw
    // "invalid item in " + accessor when the item has another type.
    const std::string& text(const char* name) const;
    bool flag(const char* name) const;
    int number(const char* name) const;
    // Whether an item of that name exists.
    bool has(const char* name) const;

    // Whether the `debug` setting contains category as a substring ("Process::start" enables
    // "Process::start" and "Process"); false for a null or empty category.
    bool debugs(const char* category) const;

    // ---- plain settings (see the fields of Config for their meaning) -----------------------

    std::string debug;  // `debug`: debug categories
    int logLevel = 1;
    bool imageOnTheFly = true;
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int reservedMBytes = 100;
    bool supportForm = true;
    bool removeSessions = false;
    bool laser = true;
    bool setuid = true;
    bool mkisofsWithUTF8 = false;
    int maxCopies = 10;
    int maxSpeed = 8;
    int statusPortNo = 0;
    int userId = 0;
    int groupId = 0;
    std::string userName;
    std::string groupName;
    std::string organization;
    std::string eMailOnError;  // empty: no failure notices
    std::string configDir;
    std::string configFile;
    std::string accountsFile;
    std::string greetingFile;
    std::string waitForCDFile;
    bool writerHasCD = false;
    int highestWriterNo = 0;
    std::string soxVersion;  // as the tool check found it ("" before any check)
    // The `gracetime` of the configuration file (or of the tool check), when it is another
    // value than the default; empty otherwise. cdrecord is told a grace time only then.
    std::optional<int> gracetimeFromFile;
    std::vector<WriterRecord> writers;  // the records in use (Config::writerCount of them)

private:
    enum class Kind { boolean, integer, string };
    // One item's active value in the form its type reads.
    struct Value {
        std::string name;
        Kind kind;
        std::string text;  // string items only
        int number = 0;    // integer and boolean items (0/1)
    };

    const Value& find(const char* name) const;
    const Value* search(const char* name) const;

    std::vector<Value> values;  // sorted by name without regard to letter case, as Config's table
};

using ConfigSnapshotPtr = std::shared_ptr<const ConfigSnapshot>;
