// The "burnSession" job: every copy of the connection's session, on one writer in the
// connection's thread or on several writers, one worker thread each. The job holds what its
// workers share (the copies left and done, under a lock; the client's options as they were when
// the job began; its start time and number of writers, fixed before any worker starts; what it
// accepts in each writer, which the client's answers change); each worker holds its own writer
// slot and its own per-copy options. The client hears the job only through its JobChannel; the
// job reads the settings the command took at its start.
//
//     commandBurnSession (jobs/JobCommands.cpp)
//       -> runBurnSessionJob -> BurnJob::run -> Worker::run per writer    (jobs/BurnJob.cpp)
//            per copy: wait for a medium, image, CdrecordRun or GrowisofsRun, verify, record
//       -> CdrecordRun::write -> cdrecord's argument list and event loop  (jobs/CdrecordRun.cpp)
#pragma once

#include <ctime>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "foundation/Mutex.h"
#include "foundation/ThreadAnnotations.h"
#include "protocol/ConnectionOptions.h"

class Exception;
class JobChannel;
class Server;

class BurnJob {
public:
    // The job of connection's open session with the options the client has set (the command
    // handler has applied "multi", "offline" and "--reserveWriterOffline" to them before);
    // settings are those the command took at its start.
    BurnJob(Server& connection, JobChannel& channel, ConfigSnapshotPtr settings);

    // Writes every copy; replies "OK cdrecord success". Throws the first failure of a copy
    // (each failed copy was reported to the client as a 401 line before).
    void run();

    BurnJob(const BurnJob&) = delete;
    BurnJob& operator=(const BurnJob&) = delete;

private:
    class Worker;
    class WorkerThread;

    // As many writers as can take the medium and speed asked for, at most one per copy; a
    // named writer is one writer.
    int workerCount() const;
    // Starts one worker thread per writer and waits for all, passing the client's answers on
    // meanwhile. Throws the first failure of a worker.
    void runWorkers(int workers);
    // Reads and handles one answer of the client on the connection's thread while the workers
    // run; true when there is nothing more to read. An answer's failure is logged, never thrown.
    bool answerOnce();
    // A worker takes the next copy (false when none is left) or gives one back it did not
    // begin (its wait for a medium was cancelled).
    bool takeCopy() EXCLUDES(copiesLock);
    void giveBackCopy() EXCLUDES(copiesLock);
    // The number of the copy just finished, counted over all writers.
    int finishCopy() EXCLUDES(copiesLock);
    // Keeps the first failure of a worker thread (owned from here on).
    void keepFailure(Exception* failure) EXCLUDES(failureLock);

    Server& connection;
    JobChannel& channel;
    const ConnectionOptions options;
    const ConfigSnapshotPtr settings;  // those the command took at its start
    const time_t startTime;

    Mutex copiesLock;
    int copiesLeft GUARDED_BY(copiesLock);      // copies not yet started
    int copiesDone GUARDED_BY(copiesLock) = 0;  // numbers the copy messages

    Mutex failureLock;
    std::unique_ptr<Exception> failure GUARDED_BY(failureLock);
};
