// The machine-readable status views: JSON strings for every kind of client text, the network
// list that limits the metrics, the time-left estimate, the lowest-FIFO histogram, Prometheus
// label values, and the live tables' escaping of client texts.
#include <gtest/gtest.h>

#include <string>

#include "foundation/ServerCounters.h"
#include "web/LiveStatusTables.h"
#include "web/MetricsText.h"
#include "web/StatusData.h"
#include "web/StatusJson.h"
#include "web/StatusSnapshot.h"

// Checks the views that programs and live pages read: JSON, Prometheus metrics and the live
// tables. Most tests fill a StatusSnapshot by hand and render it, so no server, writer or clock is
// involved, and the times follow from the snapshot's own now. The others call one helper directly
// with a table of inputs and results: quoting, the network list, the time estimate and the FIFO
// histogram. Client texts must come out escaped for the format that shows them.
TEST(StatusViewsTest, QuotesEveryTextAsValidJsonSafeInsideAPage) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbf",
         "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbf\""},
        {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
        {"cut \xc3", "\"cut \xef\xbf\xbd\""},
        {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusJson::quote(c.text), c.json) << c.text;
}

TEST(StatusViewsTest, UnknownFiguresAreNullAndQueuesCarryTheirRanks) {
    StatusSnapshot snapshot;
    snapshot.now = 1000;
    snapshot.version = "9.9";
    // Only the number and the state name are set. The defaults of the other figures mean unknown
    // and must come out as null, not as a number a reader could take for a measurement.
    WriterStatus free;
    free.number = 1;
    free.stateName = "free";
    WriterStatus busy;
    busy.number = 2;
    busy.state = 4;
    busy.stateName = "writing";
    busy.percent = 40;
    busy.secondsLeft = 30;
    busy.jobId = 7;
    busy.hasOwner = true;
    busy.user = "anna";
    busy.peer = "127.0.0.1";
    QueuedJob waiting;
    waiting.connectionId = 8;
    waiting.user = "bert";
    // Waiting time is the snapshot's now minus this: 1000 - 990 = 10 seconds.
    waiting.since = 990;
    busy.queue.push_back(waiting);
    snapshot.writers = {free, busy};
    std::string json = StatusJson::render(snapshot);
    // The text spans several neighbouring keys, so it also fixes their order.
    EXPECT_NE(json.find("\"number\":1,\"label\":\"\",\"inquiry\":\"\",\"media\":\"\","
                        "\"state\":\"free\",\"stage\":\"\",\"percent\":null"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"percent\":40"), std::string::npos) << json;
    EXPECT_NE(json.find("\"speedKBps\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"owner\":{\"user\":\"anna\",\"peer\":\"127.0.0.1\"}"), std::string::npos)
        << json;
    // The rank is the place in the queue counted from 1; the snapshot itself holds no rank.
    EXPECT_NE(json.find("\"queue\":[{\"rank\":1,\"jobId\":8,\"user\":\"bert\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"waitingSeconds\":10"), std::string::npos) << json;
    EXPECT_NE(json.find("\"sessions\":null"), std::string::npos) << "no store: " << json;
}

TEST(StatusViewsTest, NetworkListLimitsThePeers) {
    struct Case {
        const char* peer;
        const char* networks;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", true},
        {"127.0.0.1", "   ", true},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"127.0.0.1", "10.0.0.0/8", false},
        {"10.1.2.3", "192.168.0.0/16 10.0.0.0/8", true},
        {"192.168.2.1", "192.168.1.0/24", false},
        {"192.168.1.200", "192.168.1.0/24", true},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.8", "192.168.1.7", false},
        {"192.168.1.8", "0.0.0.0/0", true},
        {"::ffff:10.0.0.5", "10.0.0.0/8", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"unknown", "10.0.0.0/8", false},
        {"10.0.0.1", "10.0.0.0/33", false},
        {"10.0.0.1", "10.0.0.0/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusData::peerAllowed(c.peer, c.networks), c.allowed)
            << c.peer << " in " << c.networks;
    }
}

TEST(StatusViewsTest, TimeLeftIsEstimatedFromTheStagesPace) {
    // The rest is taken to go at the pace so far: 25 % took 30 seconds, so the remaining 75 % take
    // 30 * 75 / 25 = 90. Without progress, or with an unknown elapsed time, there is no pace to go
    // by and the result is -1.
    EXPECT_EQ(StatusSnapshots::estimateSecondsLeft(30, 25), 90);
    EXPECT_EQ(StatusSnapshots::estimateSecondsLeft(30, 100), 0);
    EXPECT_EQ(StatusSnapshots::estimateSecondsLeft(30, 0), -1);
    EXPECT_EQ(StatusSnapshots::estimateSecondsLeft(-1, 50), -1);
    // Below one hour the text has minutes and seconds only; from one hour on the hours come first,
    // without a leading zero. A negative duration counts as zero.
    EXPECT_EQ(LiveStatusTables::duration(75), "01:15");
    EXPECT_EQ(LiveStatusTables::duration(3725), "1:02:05");
    EXPECT_EQ(LiveStatusTables::duration(-4), "00:00");
}

TEST(StatusViewsTest, LowestFifoHistogramIsCumulative) {
    ServerCounters counters;
    // Fills outside 0 to 100 are moved to the nearer end: -3 counts as 0 and 140 as 100.
    for (int fill : {100, 99, 96, 80, 5, -3, 140}) counters.lowestFifoFill(fill);
    ServerCounters::FifoHistogram h = counters.fifoHistogram();
    // Buckets: 10 25 50 75 90 95 99 100.
    const long long expected[] = {2, 2, 2, 2, 3, 3, 5, 7};
    for (int i = 0; i < ServerCounters::fifoBucketCount; i++)
        EXPECT_EQ(h.cumulative[i], expected[i]) << ServerCounters::fifoBuckets[i];
    EXPECT_EQ(h.count, 7);
    // The sum uses the limited values, 0 for -3 and 100 for 140, which gives 380.
    EXPECT_EQ(h.sum, 100 + 99 + 96 + 80 + 5 + 0 + 100);
}

TEST(StatusViewsTest, MetricsLabelsAndTablesEscapeWhatTheyShow) {
    EXPECT_EQ(MetricsText::labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    ServerCounters counters;
    // Two failures of one tool add up in one metric line with the value 2.
    counters.toolFailed("cdrecord");
    counters.toolFailed("cdrecord");
    StatusSnapshot snapshot;
    std::string metrics = MetricsText::render(snapshot, counters);
    EXPECT_NE(metrics.find("rizedezuv_tool_failures_total{tool=\"cdrecord\"} 2\n"),
              std::string::npos)
        << metrics;

    WriterStatus reserved;
    reserved.number = 3;
    reserved.state = 1;
    reserved.stateName = "reserved";
    // 61 seconds, shown as 01:01 in the column for the time left.
    reserved.reservedSecondsLeft = 61;
    reserved.jobId = 4;
    reserved.hasOwner = true;
    reserved.user = "<b>x</b>";
    reserved.peer = "p&q";
    QueuedJob job;
    job.user = "<i>y</i>";
    job.medium = "DVD+R\"";
    reserved.queue.push_back(job);
    snapshot.writers = {reserved};
    std::string progress = LiveStatusTables::renderProgress(snapshot);
    // The raw tag must be gone and the escaped one present; either check alone would miss a text
    // that is shown in both forms or in neither.
    EXPECT_EQ(progress.find("<b>"), std::string::npos) << progress;
    EXPECT_NE(progress.find("#4 &lt;b&gt;x&lt;/b&gt;@p&amp;q"), std::string::npos) << progress;
    EXPECT_NE(progress.find("<td class=\"left\">01:01</td>"), std::string::npos) << progress;
    std::string queues = LiveStatusTables::renderQueues(snapshot);
    EXPECT_EQ(queues.find("<i>"), std::string::npos) << queues;
    EXPECT_NE(queues.find("DVD+R&quot;"), std::string::npos) << queues;
    // The snapshot holds its own copy of the writer, so the queue is emptied there and not in the
    // local variable.
    snapshot.writers[0].queue.clear();
    EXPECT_NE(LiveStatusTables::renderQueues(snapshot).find("No job waits"), std::string::npos);
}
