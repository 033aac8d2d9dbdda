// The info file "RIZedezuv.info" of a session directory: three key=value lines with the size in
// KB, the number of uploaded files and the number of tracks. A directory is a session exactly
// when this file exists in it. Untrusted input: the file's text (any bytes); unknown keys and
// malformed values are ignored or read as 0, so reading never fails once the file is open.
#pragma once

#include <cstddef>

#include "foundation/String.h"

// The counts an info file records.
struct SessionCounts {
    int files = 0;               // files created by putFileStart
    int tracks = 0;              // tracks created
    long long sizeInKBytes = 0;  // total bytes stored, rounded up to whole KB
};

class SessionInfoFile {
public:
    static constexpr const char* fileName = "RIZedezuv.info";

    // directory + "/RIZedezuv.info".
    static String pathIn(const char* directory);
    // Whether directory holds an info file (of any kind: a link or directory named so counts).
    static bool isSession(const char* directory);

    // Parses the text of an info file: lines of up to 1023 characters (longer ones are read in
    // pieces), split with the configuration file's line rule; keys compared without regard to
    // case; values decimal, out-of-range or negative values read as 0; missing keys are 0.
    static SessionCounts parse(const char* text, size_t length);

    // Reads the counts; throws "internal error: Cannot read sessionInfo." when the file cannot
    // be opened. Logs "read previous session: ..." at level 3.
    static SessionCounts read(const char* directory);
    // Only the size in KB; throws "internal error: can't read sessionInfo".
    static long long readSize(const char* directory);

    // Replaces the file atomically with the three lines. Returns 0, or the errno value of the
    // step that failed (the old file then stays as it was).
    static int write(const char* directory, const SessionCounts& counts);
    // Rewrites the counts in place, in one write without a flush: a killed process leaves the
    // old counts or the new ones; a crash of the machine may leave those of the last flushed
    // write. Much cheaper than write (no new file, no rename) for the update after each stored
    // file. Shorter text is padded with line ends, so the file never needs cutting. fd is the
    // file opened by openForUpdate (-1: it is opened and closed here). Returns 0 or the errno
    // value; a missing file is made with write.
    static int update(const char* directory, const SessionCounts& counts, int fd = -1);
    // The info file opened for update (close-on-exec), or -1 with errno set. A later write
    // replaces the file: a descriptor opened before it no longer reaches it.
    static int openForUpdate(const char* directory);
    // Creates an empty info file (replacing nothing that exists). False on failure.
    static bool createEmpty(const char* directory);
};
