// How many lines of unknown commands are kept as files in logDir/lineStr: at most
// `maxSavedLinesPerDay` per day (local time of the server clock) and at most
// `maxSavedLinesKBytes` KB in the directory in all. A line past either limit is only counted,
// and the count goes to the log, so a client that sends unknown commands without end cannot
// fill the log file system. Process-wide; safe for every connection thread.
#pragma once

#include <string>

class ConfigSnapshot;

class SavedLineBudget {
public:
    // True when one more file of bytes bytes may be written to directory now under the limits
    // of settings (and counts it); false when a limit is reached (the line is counted as not
    // saved and logged).
    static bool allow(const ConfigSnapshot& settings, const std::string& directory,
                      long long bytes);
    // For tests: forget today's counts.
    static void reset();
};
