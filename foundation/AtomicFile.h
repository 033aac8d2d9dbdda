// Replaces a whole file atomically: the new contents go to a temporary file in the same
// directory, are flushed to disk and renamed over the target, so a reader (or a crash) sees
// either the old file or the new one, never a half-written one. Used for the files the server
// rewrites whole (configuration file, password file, accounts file).
#pragma once

#include <sys/types.h>

#include <cstddef>

class AtomicFile {
public:
    // Writes `length` bytes of `data` as the new contents of `path`. When the target exists its
    // mode and owner are carried over (the owner only where the process may set it); a new file
    // gets `newMode`. A symbolic link as target is followed: the file it points to is replaced.
    // Returns 0, or the errno value of the step that failed (the target is then unchanged and no
    // temporary file is left behind).
    static int replace(const char* path, const char* data, size_t length, mode_t newMode = 0644);

    // Like replace, but the file always ends with `mode`, and with the owner `uid`/`gid` where
    // the process may set it (-1 for either keeps the existing file's, or the process's for a
    // new file).
    static int replaceWith(const char* path, const char* data, size_t length, mode_t mode,
                           uid_t uid, gid_t gid);

    // replace, throwing an Exception "Cannot write " + path + ": " + reason on failure.
    static void replaceOrThrow(const char* path, const char* data, size_t length,
                               mode_t newMode = 0644);
};
