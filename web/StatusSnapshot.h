// One consistent look at the running server for the live status views (the status page's
// progress and queue tables, /status.json, /metrics and `tukp status`): every writer with its
// stage, progress, speed, FIFO and owner, the jobs waiting for each writer, the spool store,
// the connections, the last jobs and the activity counters. Gathering reads atomics and takes
// the short locks of the queues and the history; rendering takes plain figures, so it can be
// tested without a server. Untrusted input: user names, peer texts, project texts, results
// and inquiry texts are carried as they are; each renderer escapes them for its format.
#pragma once

#include <string>
#include <vector>

#include "protocol/WriterQueues.h"
#include "web/History.h"
#include "web/PageContext.h"
#include "web/StatusTables.h"

struct WriterStatus {
    int index = 0;                       // position in the writer table, from 0
    int number = 0;                      // the writer number shown to clients
    std::string label;                   // what a client names it by (`listWriters`)
    std::string inquiry;                 // vendor, product and revision
    std::string media;                   // writable media, or "-"
    int state = 0;                       // the slot's state (0 free ... 7 reading)
    std::string stateName;               // "free", "reserved", "blanking" ... "reading"
    std::string stage;                   // the English text of the state, with the tool
    int percent = 0;                     // progress of the current stage
    long long stageSeconds = 0;          // how long the current stage has run
    long long secondsLeft = -1;          // estimate for the current stage; -1 unknown
    long long speedKBps = -1;            // writing speed; -1 unknown
    int fifo = 100;                      // FIFO fill of the writing tool
    int lowestFifo = 100;                // lowest FIFO fill of the current job
    bool hasOwner = false;               // a connection holds the writer (and users are shown)
    std::string user;                    // its account name
    std::string peer;                    // its peer address
    int jobId = 0;                       // the owning connection's number; 0 none
    long long reservedSecondsLeft = -1;  // reserved writer: time until it is given up
    std::vector<QueuedJob> queue;        // jobs waiting for this writer, in their order
};

struct StatusSnapshot {
    long long now = 0;  // server clock, seconds since the epoch
    std::string version;
    bool showUsers = true;
    ConnectionFigures connections;
    long long refusedConnections = 0;
    StoreFigures store;
    History::Counters statistics;
    std::vector<WriterStatus> writers;
    std::vector<History::Entry> recentJobs;  // newest first
};

namespace StatusSnapshots {
// The state names of the machine-readable views, by state number.
const char* stateName(int state);
// The English stage text of a state ("writing (cdrecord)"), "" for free and reserved.
const char* stageText(int state);
// Time left of a stage that has run elapsed seconds and is percent done; -1 when unknown.
long long estimateSecondsLeft(long long elapsed, int percent);

// Gathers the snapshot of page's server, its limits and writer records from page's settings;
// recentCount last jobs at most.
StatusSnapshot gather(const PageContext& page, int recentCount);
}  // namespace StatusSnapshots
