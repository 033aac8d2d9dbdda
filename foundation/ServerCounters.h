// Counters of what the server has done since it started, for the monitoring endpoint: jobs by
// kind and outcome, bytes uploaded and written, the lowest FIFO fill of each writing job,
// refused connections and failed tool runs by tool. The job, upload and connection code count
// into them; the status side reads them. Everything is atomic or guarded, so any thread may
// count or read at any time. No untrusted input: tool names are the server's own program
// names, and only a fixed number of distinct ones is kept.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ServerCounters {
public:
    // The kinds of job the server runs; the order is the order of the metrics output.
    enum JobKind { burn, image, copy, read, blank, jobKinds };
    static const char* kindName(JobKind kind);

    struct JobCounts {
        std::atomic<long long> started{0};
        std::atomic<long long> succeeded{0};
        std::atomic<long long> failed{0};
    };

    // Upper bounds (percent) of the buckets of the lowest-FIFO-fill histogram.
    static constexpr int fifoBucketCount = 8;
    static const int fifoBuckets[fifoBucketCount];

    void jobStarted(JobKind kind) { jobs[kind].started++; }
    void jobEnded(JobKind kind, bool succeeded);
    const JobCounts& jobCounts(JobKind kind) const { return jobs[kind]; }

    void bytesUploaded(long long bytes) { uploaded += bytes; }
    void bytesWritten(long long bytes) { written += bytes; }
    long long uploadedBytes() const { return uploaded.load(); }
    long long writtenBytes() const { return written.load(); }

    // The lowest FIFO fill (percent) one writing job saw.
    void lowestFifoFill(int percent);
    struct FifoHistogram {
        long long cumulative[fifoBucketCount] = {};  // observations <= fifoBuckets[i]
        long long count = 0;
        long long sum = 0;
    };
    FifoHistogram fifoHistogram() const;

    void connectionRefused() { refused++; }
    long long refusedConnections() const { return refused.load(); }

    // A tool run that ended with a non-zero status or by a signal; tool is its program name.
    void toolFailed(const std::string& tool);
    std::vector<std::pair<std::string, long long>> toolFailures() const;

private:
    static constexpr size_t maxToolNames = 64;  // further names count as "other"

    JobCounts jobs[jobKinds];
    std::atomic<long long> uploaded{0};
    std::atomic<long long> written{0};
    std::atomic<long long> refused{0};
    std::atomic<long long> fifoCount[fifoBucketCount] = {};  // per bucket, not cumulative
    std::atomic<long long> fifoObservations{0};
    std::atomic<long long> fifoSum{0};
    mutable std::mutex toolLock;  // guards failuresByTool
    std::map<std::string, long long> failuresByTool;
};

// The process-wide counters (built on first use, never destroyed: worker threads may count
// while the process ends).
ServerCounters& theCounters();
