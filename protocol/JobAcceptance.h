// What a running job accepts in a writer: the wanted medium, the owner key, whether a blank, a
// written or a keyless disc will do, and whether the job goes on offline. The client's answers
// during a wait change these, and so does the medium check (a CD-RW request takes a CD-R).
// A job on one writer works on the connection's options themselves: it runs on the connection's
// thread, which alone reads the answers. A job on several writers takes one copy when it starts
// and gives each writer its own from there: an answer with a writer prefix (handled by the
// worker holding that writer) changes that writer only; one without a prefix (handled by the
// connection's thread) changes the job and every writer. What the job as a whole was told goes
// back to the connection when the job ends, so that it holds for the connection's later jobs as
// an answer to a job on one writer does. No untrusted input of its own; nothing here throws.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "foundation/Mutex.h"
#include "foundation/ThreadAnnotations.h"
#include "protocol/ConnectionOptions.h"
#include "protocol/WriterSlots.h"

struct AcceptanceOptions {
    std::string medium;     // the medium wanted, "" = any
    std::string acceptKey;  // the owner key a written disc may carry
    bool rejectEmptyCD = false;
    bool waitForEmptyCD = false;
    bool rejectWithoutUserID = false;
    bool burnOffline = false;

    // These fields of options.
    static AcceptanceOptions of(const ConnectionOptions& options);
    // Sets these fields in options, the others stay.
    void copyTo(ConnectionOptions& options) const;
};

class JobAcceptance {
public:
    enum Writers { oneWriter, severalWriters };

    // The acceptance of a job of the connection whose options are given (not owned, outlives
    // the object). oneWriter: the options themselves are read and changed; severalWriters: a
    // copy is taken now and the options are not touched before writeBack.
    JobAcceptance(ConnectionOptions& connectionOptions, Writers writers);

    // What the writer of slot accepts now (slot -1: the job as a whole).
    AcceptanceOptions forWriter(int slot) const EXCLUDES(lock);
    // Changes what the writer of slot accepts (slot -1: the job and every writer). With one
    // writer every change is the job's.
    void change(int slot, const std::function<void(AcceptanceOptions&)>& edit) EXCLUDES(lock);
    // Puts what the job as a whole accepts into the connection's options. Called by the
    // connection's thread once no worker of the job runs; nothing to do with one writer.
    void writeBack() EXCLUDES(lock);

    JobAcceptance(const JobAcceptance&) = delete;
    JobAcceptance& operator=(const JobAcceptance&) = delete;

private:
    ConnectionOptions& connectionOptions;
    const bool perWriter;
    mutable Mutex lock;
    AcceptanceOptions job GUARDED_BY(lock);
    // A writer's own options, from its first own change on; until then it has the job's.
    std::array<std::optional<AcceptanceOptions>, maxWriterSlots> writers GUARDED_BY(lock);
};
