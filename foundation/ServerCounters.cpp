// The server's activity counters. No untrusted input; nothing here fails.
#include "foundation/ServerCounters.h"

// Tallies job outcomes, FIFO fills and tool failures, and hands out readings of them. The numeric
// tallies are atomics raised without a lock, so a reading may mix moments; the map by tool name
// relies on a mutex instead. Fills are stored per bucket and added up only when read.
const int ServerCounters::fifoBuckets[fifoBucketCount] = {10, 25, 50, 75, 90, 95, 99, 100};

const char* ServerCounters::kindName(JobKind kind) {
    static const char* const names[jobKinds] = {"burn", "image", "copy", "read", "blank"};
    return kind >= 0 && kind < jobKinds ? names[kind] : "other";
}

void ServerCounters::jobEnded(JobKind kind, bool succeeded) {
    if (succeeded)
        jobs[kind].succeeded++;
    else
        jobs[kind].failed++;
}

void ServerCounters::lowestFifoFill(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    // Bounds are inclusive: 50 stops at bucket 2, while 51 goes on to bucket 3.
    int bucket = 0;
    while (bucket < fifoBucketCount - 1 && percent > fifoBuckets[bucket]) bucket++;
    fifoCount[bucket]++;
    fifoObservations++;
    fifoSum += percent;
}

ServerCounters::FifoHistogram ServerCounters::fifoHistogram() const {
    FifoHistogram histogram;
    long long running = 0;
    for (int i = 0; i < fifoBucketCount; i++) {
        running += fifoCount[i].load();
        histogram.cumulative[i] = running;
    }
    // Read after the buckets: a job counted meanwhile never makes the count smaller than the
    // largest bucket.
    histogram.count = fifoObservations.load();
    // A job caught between its two increments is in a bucket but not yet in the count; raising the
    // count keeps the last bucket from exceeding it.
    if (histogram.count < running) histogram.count = running;
    histogram.sum = fifoSum.load();
    return histogram;
}

void ServerCounters::toolFailed(const std::string& tool) {
    std::lock_guard<std::mutex> guard(toolLock);
    auto found = failuresByTool.find(tool);
    if (found != failuresByTool.end()) {
        found->second++;
    } else if (failuresByTool.size() < maxToolNames) {
        failuresByTool[tool] = 1;
    } else {
        // Names already in the map still count separately when it is full; this key can come on
        // top as a 65th.
        failuresByTool["other"]++;
    }
}

std::vector<std::pair<std::string, long long>> ServerCounters::toolFailures() const {
    std::lock_guard<std::mutex> guard(toolLock);
    return {failuresByTool.begin(), failuresByTool.end()};
}

ServerCounters& theCounters() {
    static ServerCounters* counters = new ServerCounters;
    return *counters;
}
