// What a running job accepts in a writer, per writer for a job on several writers (see
// JobAcceptance.h). No untrusted input; nothing here fails.
#include "protocol/JobAcceptance.h"

// Moves the acceptance fields between the connection's record and a job's copies, and picks the
// copy a read or change reaches. With one writer, calls go straight to the connection's options
// without the lock; with several, the lock guards the copies until writeBack.
AcceptanceOptions AcceptanceOptions::of(const ConnectionOptions& options) {
    AcceptanceOptions accepted;
    accepted.medium = options.medium.cStr();
    accepted.acceptKey = options.acceptKey.cStr();
    accepted.rejectEmptyCD = options.rejectEmptyCD;
    accepted.waitForEmptyCD = options.waitForEmptyCD;
    accepted.rejectWithoutUserID = options.rejectWithoutUserID;
    accepted.burnOffline = options.burnOffline;
    return accepted;
}

void AcceptanceOptions::copyTo(ConnectionOptions& options) const {
    options.medium.assign(medium.c_str());
    options.acceptKey.assign(acceptKey.c_str());
    options.rejectEmptyCD = rejectEmptyCD;
    options.waitForEmptyCD = waitForEmptyCD;
    options.rejectWithoutUserID = rejectWithoutUserID;
    options.burnOffline = burnOffline;
}

JobAcceptance::JobAcceptance(ConnectionOptions& connectionOptions, Writers writers)
    : connectionOptions(connectionOptions),
      perWriter(writers == severalWriters),
      // With one writer the connection's options are read where they are, when asked for.
      job(perWriter ? AcceptanceOptions::of(connectionOptions) : AcceptanceOptions()) {}

AcceptanceOptions JobAcceptance::forWriter(int slot) const {
    if (!perWriter) return AcceptanceOptions::of(connectionOptions);
    MutexLock guard(lock);
    if (slot >= 0 && slot < maxWriterSlots && writers[slot]) return *writers[slot];
    return job;
}

void JobAcceptance::change(int slot, const std::function<void(AcceptanceOptions&)>& edit) {
    if (!perWriter) {
        AcceptanceOptions accepted = AcceptanceOptions::of(connectionOptions);
        edit(accepted);
        accepted.copyTo(connectionOptions);
        return;
    }
    // edit runs with the lock held, so it must not call back into this object.
    MutexLock guard(lock);
    if (slot >= 0 && slot < maxWriterSlots) {
        // The first change starts from the job's options as they are now, so earlier job-wide
        // changes carry over.
        if (!writers[slot]) writers[slot] = job;
        edit(*writers[slot]);
        return;
    }
    edit(job);
    // Writers with their own copy no longer read job, so the edit must reach them too; fields it
    // leaves alone keep each writer's values.
    for (std::optional<AcceptanceOptions>& own : writers) {
        if (own) edit(*own);
    }
}

void JobAcceptance::writeBack() {
    if (!perWriter) return;
    MutexLock guard(lock);
    // Changes made for a single slot are not in job, so they end with this object.
    job.copyTo(connectionOptions);
}
