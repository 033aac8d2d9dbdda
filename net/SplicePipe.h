// A kernel pipe that moves an upload's bytes from its socket into a file without a copy through
// the server's memory: the socket's bytes go into the pipe, and from the pipe into the page
// cache of the file. Untrusted input: the peer's bytes, which are only moved. Failures are
// returned as -1 with errno, as the system calls give them; the caller decides.
#pragma once

#include <sys/types.h>

#include <memory>

class SplicePipe {
public:
    // A pipe of about capacity bytes (close-on-exec), or null when no pipe can be had (the
    // descriptor limit): the caller then copies through its own buffer.
    static std::unique_ptr<SplicePipe> open(int capacity);
    ~SplicePipe();

    // Moves up to length bytes that the socket has waiting into the empty pipe, without waiting.
    // The count moved, 0 at the end of the socket's input, -1 with errno (EAGAIN: nothing
    // waiting; EINVAL: the descriptor cannot be spliced from).
    ssize_t takeFrom(int socket, size_t length);
    // Moves up to length of the held bytes into file at its file position. The count moved, -1
    // with errno (EINVAL: the file cannot be spliced to, such as one opened for appending).
    ssize_t giveTo(int file, size_t length);
    // Reads up to length of the held bytes into bytes: the count read, or -1 with errno.
    ssize_t readInto(char* bytes, size_t length);
    // Discards whatever the pipe holds, so that the next upload starts on an empty pipe.
    void drain();

    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

private:
    SplicePipe(int readEnd, int writeEnd) : readEnd(readEnd), writeEnd(writeEnd) {}

    int readEnd;   // owned
    int writeEnd;  // owned
};
