// Retention of the daemon's daily log archives: the log moves itself to "log-YYYYMMDD.txt"
// (a letter appended when the name is taken) once a day; here each archive is compressed with
// gzip to the same name + ".gz", and archives whose day lies more than `logArchiveDays` days
// back are removed (0 keeps them for ever). Only names of that form are touched; "log",
// "connects" (rotated by logrotate) and everything else in the directory stay. Runs after every
// daily archive and once at start, in a thread of its own so that no writer of the log waits.
// Untrusted input: none (the directory is the daemon's own). Failures leave the file as it was
// and are logged.
#pragma once

#include <ctime>
#include <string>

class ConfigSnapshot;

namespace LogArchives {

// Whether name is an archive's: "log-" + 8 digits + ".txt" + an optional letter "a".."z" +
// an optional ".gz". Sets the date (YYYYMMDD) and whether it is compressed.
bool parseName(const std::string& name, int& date, bool& compressed);

// Compresses every uncompressed archive in logDir and removes those older than keepDays days
// before the calendar day of now (local time); keepDays 0 or less removes none.
void tidy(const std::string& logDir, int keepDays, time_t now);

// tidy in a detached thread with the `logArchiveDays` of settings (30 when it cannot be read);
// a second call while one runs does nothing (the running one sees every file).
void tidyInBackground(const ConfigSnapshot& settings, const std::string& logDir);

}  // namespace LogArchives
