// Counts one job for the monitoring: started when the command hands the connection to the job,
// succeeded or failed when the command returns. A job fails when its command ends by an
// exception or its last final reply was not an OK. Also takes the settings the job reads for its
// whole run (settings(), which the command hands to the job), so that a reload meanwhile never
// mixes old and new values in one job. No untrusted input; nothing here fails.
#pragma once

#include <exception>

#include "foundation/ServerCounters.h"
#include "protocol/Server.h"

class JobOutcome {
public:
    JobOutcome(Server& connection, ServerCounters::JobKind kind)
        : connection(connection),
          kind(kind),
          exceptions(std::uncaught_exceptions()),
          snapshot(connection.settings()) {
        connection.lastFinalOk = false;
        theCounters().jobStarted(kind);
    }
    ~JobOutcome() {
        bool thrown = std::uncaught_exceptions() > exceptions;
        theCounters().jobEnded(kind, !thrown && connection.lastFinalOk);
    }

    // The settings in effect when the job started, for its whole run.
    const ConfigSnapshotPtr& settings() const { return snapshot; }

    JobOutcome(const JobOutcome&) = delete;
    JobOutcome& operator=(const JobOutcome&) = delete;

private:
    Server& connection;
    ServerCounters::JobKind kind;
    int exceptions;  // exceptions in flight when the job started
    const ConfigSnapshotPtr snapshot;
};
