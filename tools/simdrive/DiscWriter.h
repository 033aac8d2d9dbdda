// Moves a track's bytes from its source to the disc file the way a writer does: a reader fills a
// FIFO from the source while the writer drains it at the simulated speed, so a source that runs
// dry shows the FIFO falling. Reports progress every step of bytes.
// Untrusted input: the source bytes (copied as they are). Fails by returning an error in the
// result; it never exits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace sim {

struct WriteProgress {
    long long bytes = 0;  // bytes written so far
    int fifoPercent = 100;
    double speedX = 0;  // measured speed as a multiple of 1x
};

struct WriteJob {
    int inFd = -1;                       // source descriptor
    long long limit = -1;                // bytes to take from the source; -1 = until its end
    int outFd = -1;                      // the disc file (or an audio track file)
    off_t outOffset = 0;                 // where the track starts in it
    bool dryRun = false;                 // laser off: read and count, write nothing
    long long maxBytes = -1;             // room left on the medium; -1 = unlimited
    double unitBytesPerSecond = 153600;  // 1x for this medium
    double rate = 0;                     // speed as a multiple of 1x; 0 = as fast as possible
    size_t fifoSize = 4 << 20;
    long long progressStep = 1 << 20;
    long long failAfter = -1;   // an injected write error after this many bytes
    long long stallAfter = -1;  // an injected stall after this many bytes
    double stallSeconds = 0;
    std::function<void(const WriteProgress&)> onProgress;
};

struct WriteResult {
    long long bytesRead = 0;
    long long bytesWritten = 0;
    bool writeError = false;   // injected failure or an I/O error on the disc file
    bool endOfMedium = false;  // the medium is full
    bool interrupted = false;  // stopped by SIGTERM or SIGINT (see catchStopSignals)
    int minFifo = 100;
    long puts = 0, gets = 0, empties = 0, fulls = 0;
    double seconds = 0;
};

WriteResult writeTrack(const WriteJob& job);

// From the moment bytes go to the disc, a stop signal must not kill the tool before it has
// recorded what was written (a real disc keeps what was burnt): the signal only sets this flag,
// which ends writeTrack early with "interrupted".
extern volatile sig_atomic_t writeInterrupted;
void catchStopSignals();

// Writes zero bytes (padding) at the given offset; false on an I/O error.
bool writeZeros(int fd, off_t offset, long long count, bool dryRun);

}  // namespace sim
