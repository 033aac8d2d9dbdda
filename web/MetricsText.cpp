// Renders the snapshot and the counters as Prometheus text. No untrusted input is interpreted.
#include "web/MetricsText.h"

#include <cstdio>

#include "protocol/WriterSlots.h"

namespace MetricsText {

namespace {

// Writes the HELP and TYPE lines once, then samples.
class Exposition {
public:
    // Call this once per metric name and write all its samples before the next family, because the
    // format wants the lines of one metric in a single group. The help text goes out unescaped, so
    // it must not hold a line feed or a backslash.
    void family(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // labels is the finished list between the braces, already escaped, such as
    // writer="1",state="writing". An empty list drops the braces altogether.
    void sample(const std::string& name, const std::string& labels, const std::string& value) {
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += value;
        out += '\n';
    }
    // Integers end up here, fractions are formatted by ratio() first; both leave through the text
    // overload, so the line layout exists once.
    void sample(const std::string& name, const std::string& labels, long long value) {
        sample(name, labels, std::to_string(value));
    }

    std::string out;
};

// Escapes the value but not the name, which must be a valid label name already. Callers join
// several labels with a comma.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + labelValue(value) + "\"";
}

// Four significant digits without trailing zeros: 0.5 gives "0.5", 1.0 gives "1" and a third gives
// "0.3333".
std::string ratio(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

void writers(Exposition& e, const StatusSnapshot& s) {
    e.family("rizedezuv_writers", "gauge", "Writers by state.");
    // Goes through the states rather than the writers, so a state nobody is in still reports 0 and
    // its series does not vanish. This needs consecutive state numbers from stateFree to
    // stateReading; a state added behind stateReading would not be counted.
    for (int state = WriterSlot::stateFree; state <= WriterSlot::stateReading; state++) {
        long long count = 0;
        for (const WriterStatus& w : s.writers) count += w.state == state ? 1 : 0;
        e.sample("rizedezuv_writers", label("state", StatusSnapshots::stateName(state)), count);
    }
    e.family("rizedezuv_writer_progress_ratio", "gauge",
             "Progress of the current stage of each busy writer.");
    for (const WriterStatus& w : s.writers) {
        // Free and reserved writers have no stage to measure, so a writer has a progress sample
        // only while it is busy.
        if (w.state <= WriterSlot::stateReserved) continue;
        // The percentage becomes a ratio: 45 goes out as 0.45. The state label changes with the
        // stage, so each stage of a writer is a series of its own.
        e.sample("rizedezuv_writer_progress_ratio",
                 label("writer", std::to_string(w.number)) + "," + label("state", w.stateName),
                 ratio(w.percent / 100.0));
    }
    e.family("rizedezuv_queue_length", "gauge", "Jobs waiting for each writer.");
    // Writers with an empty queue are included and report 0.
    for (const WriterStatus& w : s.writers) {
        e.sample("rizedezuv_queue_length", label("writer", std::to_string(w.number)),
                 static_cast<long long>(w.queue.size()));
    }
}

void jobs(Exposition& e, const ServerCounters& counters) {
    struct Family {
        const char* name;
        const char* help;
        // A pointer to the member, which lets one loop read three different counters of the same
        // struct; a further counter needs only another table row.
        const std::atomic<long long> ServerCounters::JobCounts::*field;
    };
    const Family families[] = {
        {"rizedezuv_jobs_started_total", "Jobs started, by kind.",
         &ServerCounters::JobCounts::started},
        {"rizedezuv_jobs_succeeded_total", "Jobs that ended with success, by kind.",
         &ServerCounters::JobCounts::succeeded},
        {"rizedezuv_jobs_failed_total", "Jobs that failed or were cancelled, by kind.",
         &ServerCounters::JobCounts::failed},
    };
    for (const Family& f : families) {
        e.family(f.name, "counter", f.help);
        // The cast requires the kinds to be numbered from 0 to jobKinds - 1 without gaps.
        for (int k = 0; k < ServerCounters::jobKinds; k++) {
            auto kind = static_cast<ServerCounters::JobKind>(k);
            // The inner parentheses are needed, as .* binds more weakly than the call of load().
            // Each counter is loaded on its own, so the families do not form one atomic picture.
            e.sample(f.name, label("kind", ServerCounters::kindName(kind)),
                     (counters.jobCounts(kind).*f.field).load());
        }
    }
}

void fifo(Exposition& e, const ServerCounters& counters) {
    const char* name = "rizedezuv_job_lowest_fifo_fill_ratio";
    e.family(name, "histogram", "Lowest FIFO fill of the writing tool, one per written copy.");
    // One copy serves all the lines below, so buckets, sum and count come from the same reading.
    ServerCounters::FifoHistogram h = counters.fifoHistogram();
    std::string bucket = std::string(name) + "_bucket";
    // The format wants each bucket to count all values up to its bound. Nothing is added up here,
    // so h.cumulative must already hold running totals. The bounds are percentages, and 50 becomes
    // le="0.5".
    for (int i = 0; i < ServerCounters::fifoBucketCount; i++) {
        e.sample(bucket, label("le", ratio(ServerCounters::fifoBuckets[i] / 100.0)),
                 h.cumulative[i]);
    }
    // The format requires the +Inf bucket to equal _count, hence h.count in both.
    e.sample(bucket, label("le", "+Inf"), h.count);
    // Divided by 100 like the bounds, so that sum and buckets share one unit.
    e.sample(std::string(name) + "_sum", "", ratio(h.sum / 100.0));
    e.sample(std::string(name) + "_count", "", h.count);
}

// The gauges for open and allowed connections come from the snapshot, the running totals from the
// counters.
void traffic(Exposition& e, const StatusSnapshot& s, const ServerCounters& counters) {
    e.family("rizedezuv_written_bytes_total", "counter", "Bytes written to discs.");
    e.sample("rizedezuv_written_bytes_total", "", counters.writtenBytes());
    e.family("rizedezuv_uploaded_bytes_total", "counter", "Bytes received in uploads.");
    e.sample("rizedezuv_uploaded_bytes_total", "", counters.uploadedBytes());
    e.family("rizedezuv_connections_open", "gauge", "Open command connections.");
    e.sample("rizedezuv_connections_open", "", s.connections.openConnections);
    e.family("rizedezuv_connections_limit", "gauge", "Command connections allowed at once.");
    e.sample("rizedezuv_connections_limit", "", s.connections.maxOpenConnections);
    e.family("rizedezuv_connections_refused_total", "counter",
             "Command connections refused at the limit.");
    e.sample("rizedezuv_connections_refused_total", "", counters.refusedConnections());
}

void store(Exposition& e, const StatusSnapshot& s) {
    // Without a store its families are left out entirely instead of reporting zeros that would
    // look like an empty store.
    if (!s.store.haveStore) return;
    e.family("rizedezuv_store_sessions", "gauge", "Sessions in the spool store.");
    e.sample("rizedezuv_store_sessions", "", s.store.sessionsTotal);
    e.family("rizedezuv_store_used_bytes", "gauge", "Bytes the spool store holds.");
    // The snapshot counts in units of 1024 bytes while the metric is in bytes: 2048 becomes
    // 2097152.
    e.sample("rizedezuv_store_used_bytes", "", s.store.sizeInKBytes * 1024);
    e.family("rizedezuv_store_limit_bytes", "gauge", "Bytes the spool store may hold.");
    e.sample("rizedezuv_store_limit_bytes", "", s.store.maxSizeInKBytes * 1024);
}

// The HELP and TYPE lines appear even when no tool has failed; samples follow only for the tools
// in the list.
void tools(Exposition& e, const ServerCounters& counters) {
    e.family("rizedezuv_tool_failures_total", "counter",
             "Tool runs that ended with a non-zero status or a signal, by program.");
    for (const auto& failure : counters.toolFailures())
        e.sample("rizedezuv_tool_failures_total", label("tool", failure.first), failure.second);
}

}  // namespace

// A single pass, so the backslashes it adds are not escaped again: a"b becomes a\"b. Bytes of
// UTF-8 characters pass unchanged, since none of them equals one of the three ASCII characters
// tested.
std::string labelValue(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string render(const StatusSnapshot& s, const ServerCounters& counters) {
    Exposition e;
    e.out.reserve(4096);
    e.family("rizedezuv_build_info", "gauge", "The server's version.");
    // The value is a constant 1; the information is in the version label.
    e.sample("rizedezuv_build_info", label("version", s.version), 1);
    // Each call appends complete families to e.out, so the calls may change places but must not
    // split a family between them.
    writers(e, s);
    jobs(e, counters);
    fifo(e, counters);
    traffic(e, s, counters);
    store(e, s);
    tools(e, counters);
    return e.out;
}

}  // namespace MetricsText
