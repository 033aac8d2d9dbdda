// The "burnSession" job and its workers: per copy the wait for a medium, the fast blank of the
// TOC, the image, the CD or DVD write, the verification, the job record and the eject; per
// writer the queue, the reservation and the release.
// Untrusted input: the client's options and its answers during waits (handled by the
// connection), the session's track names (passed on to the tool runs as single arguments).
// Failures throw Exception; a failed copy is reported as a 401 line and its text becomes the
// command's ERR reply.
#include "jobs/BurnJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "jobs/Blank.h"
#include "jobs/CdrecordRun.h"
#include "jobs/GrowisofsRun.h"
#include "jobs/ImageBuilder.h"
#include "jobs/JobRecord.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/MediumChecks.h"
#include "jobs/SessionKind.h"
#include "jobs/Verify.h"
#include "jobs/WriterHold.h"
#include "jobs/WriterTray.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobAcceptance.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

// The writer prefix of the client's lines is only right while the job runs.
class WritersInUse {
public:
    WritersInUse(Server& connection, int writers) : connection(connection) {
        connection.writersInUse = writers;
    }
    ~WritersInUse() { connection.writersInUse = 0; }
    WritersInUse(const WritersInUse&) = delete;
    WritersInUse& operator=(const WritersInUse&) = delete;

private:
    Server& connection;
};

// While the job runs, the client's answers change the job's acceptance options; what the job as
// a whole was told stays on the connection afterwards. The workers have ended when it goes.
class AnswersToJob {
public:
    AnswersToJob(JobChannel& channel, JobAcceptance& acceptance)
        : channel(channel), acceptance(acceptance) {
        channel.setAcceptance(&acceptance);
    }
    ~AnswersToJob() {
        channel.setAcceptance(nullptr);
        acceptance.writeBack();
    }
    AnswersToJob(const AnswersToJob&) = delete;
    AnswersToJob& operator=(const AnswersToJob&) = delete;

private:
    JobChannel& channel;
    JobAcceptance& acceptance;
};

}  // namespace

void runBurnSessionJob(Server& connection, ConfigSnapshotPtr settings) {
    ConnectionChannel channel(connection);
    BurnJob job(connection, channel, std::move(settings));
    job.run();
}

// ---------------------------------------------------------------------------------------------
// One writer of the job

class BurnJob::Worker {
public:
    // number is the worker's entry in the writer queues.
    Worker(BurnJob& job, int number)
        : job(job),
          connection(job.connection),
          channel(job.channel),
          options(job.options),
          number(number),
          closeCD(job.options.closeCD) {}

    // Waits for and reserves a writer, writes copies on it while any are left, frees it.
    void run();

private:
    // The medium checks, the tray and the record of this worker's writer.
    MediumChecks medium() { return MediumChecks(connection, channel, slotIndex, job.settings); }
    WriterTray tray() const { return WriterTray(slotIndex, job.settings); }
    void copyLoop();
    // Writes one copy of the given kind; tool and kindText name it for the report and record.
    void writeCopy(const SessionKind& kind, const char*& tool, std::string& kindText);
    void writeCD(char kindLetter);
    void writeDVD(char kindLetter);
    void reportCopy(const char* tool);
    // Ejects the last disc when asked to, empties the image file, frees the slot.
    void finishWriter();

    BurnJob& job;
    Server& connection;
    JobChannel& channel;
    const ConnectionOptions& options;
    const int number;
    int slotIndex = -1;
    // This worker's own copy of the option its cdrecord retry may change: a disc without room
    // for another session closes only the copies of this writer, and the client's option stays
    // as it was set for the other writers of the job and for the next job.
    bool closeCD;
    // Whether the verification of this copy loads the disc anew: not when growisofs reloaded
    // the tray itself.
    bool reloadBeforeVerify = true;
};

void BurnJob::Worker::run() {
    WriterQueues* queues = connection.context.writerQueues();
    if (queues == nullptr) throw new Exception("no writer available");
    enterWriterQueues(connection, *queues, number);
    std::unique_ptr<Exception> kept;
    try {
        slotIndex = reserveDevice(connection, channel, *job.settings, number, false);
        writerSlot(slotIndex).jobStartTime = Clock::now();
        copyLoop();
    } catch (Exception* e) {
        kept.reset(e);
    }
    if (slotIndex >= 0 && writerSlotOf(Thread::currentThread()) == slotIndex) finishWriter();
    queues->remove(number);
    if (kept) throw kept.release();
}

void BurnJob::Worker::copyLoop() {
    while (job.takeCopy()) {
        try {
            medium().waitForMedium();
        } catch (Exception* e) {
            if (e->is(FailureKind::cancelled)) job.giveBackCopy();
            throw e;
        }
        SessionKind kind = sessionKindOf(connection);
        std::string kindText(1, kind.letter);
        const char* tool = "cdrecord";
        JobRecord record(connection, slotIndex, job.settings, job.startTime);
        try {
            writeCopy(kind, tool, kindText);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            ignoreErrors([&] { medium().readTOC(); });
            record.writeJobRecord(kindText.c_str(), e->text.cStr());
            theLog().error(temp.append(e->text));
            channel.codeLine(401, e->text.cStr(), 10);
            throw guard.release();
        }
        record.writeJobRecord(kindText.c_str(), "OK");
        ignoreErrors([&] {
            if (job.settings->flag("ejectOnDone")) tray().ejectMedium();
        });
        reportCopy(tool);
    }
}

void BurnJob::Worker::writeCopy(const SessionKind& kind, const char*& tool, std::string& kindText) {
    stopIfClientLeft(connection);
    if (writerSlot(slotIndex).medium.mediumType.startsWith("DVD")) {
        tool = "growisofs";
        kindText += "D";
        writeDVD(kind.letter);
    } else {
        writeCD(kind.letter);
    }
    if (options.verify) {
        VerifyJob(connection, channel, slotIndex, job.settings, reloadBeforeVerify).run();
    }
    reloadBeforeVerify = true;
}

void BurnJob::Worker::writeCD(char kindLetter) {
    if (options.blankTOC) {
        channel.statusLine("HINT", "blanking TOC");
        try {
            run_cdrecordBlank(connection, channel, slotIndex, job.settings, "fast");
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            // A write-once disc cannot be blanked; that is no reason to stop.
            if (writerSlot(slotIndex).medium.erasable) throw guard.release();
        }
    }
    if (kindLetter == 'S') {
        channel.statusLine("HINT", "making image");
        ImageBuilder(connection, channel, job.settings, slotIndex, job.startTime).run_mkisofs();
        channel.statusLine("HINT", "image ready");
    }
    stopIfClientLeft(connection);
    channel.statusLine("HINT", "cdrecord started");
    CdrecordRun(connection, channel, slotIndex, options, job.settings, job.startTime)
        .write(closeCD);
}

void BurnJob::Worker::writeDVD(char kindLetter) {
    GrowisofsRun run(connection, channel, slotIndex, options, job.settings, -1, job.startTime);
    run.write(kindLetter == 'S' ? GrowisofsRun::fromDirectory : GrowisofsRun::fromImageFile);
    // The verification that follows need not reload the tray again.
    if (run.reloadedTray()) reloadBeforeVerify = false;
}

void BurnJob::Worker::reportCopy(const char* tool) {
    std::string text = std::string(tool) + " success";
    if (options.copies >= 2) {
        text += " (copy " + std::to_string(job.finishCopy()) + ")";
        channel.codeLine(101, text, 3);
    } else {
        theLog().print(3, text.c_str());
    }
}

void BurnJob::Worker::finishWriter() {
    const ConfigSnapshot& config = *job.settings;
    bool discInside = false;
    ignoreErrors([&] { discInside = medium().noDisc(false) == 0; });
    ignoreErrors([&] {
        if (discInside && config.flag("ejectOnDone")) tray().ejectMedium();
    });
    // The image file is emptied while the slot is still held: nobody else may write it now.
    ignoreErrors([&] {
        if (config.removeSessions && !config.flag("imageOnTheFly")) {
            int fd = ::open(config.writers[slotIndex].imageFile.cStr(),
                            O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) ::close(fd);
        }
    });
    releaseWriterSlot(slotIndex);
}

// A thread of a multi-writer job: runs one worker and sets done at its end. The thread object
// deletes itself after run(), so it touches done last; the job outlives every worker thread
// (runWorkers waits for all).
class BurnJob::WorkerThread : public Thread {
public:
    WorkerThread(BurnJob& job, int number, std::atomic<bool>& done)
        : job(job), number(number), done(done) {}

    void run() override {
        try {
            Worker(job, number).run();
        } catch (Exception* e) {
            job.keepFailure(e);
        }
        done.store(true);
    }

private:
    BurnJob& job;
    const int number;
    std::atomic<bool>& done;
};

// ---------------------------------------------------------------------------------------------
// The job

BurnJob::BurnJob(Server& connection, JobChannel& channel, ConfigSnapshotPtr settings)
    : connection(connection),
      channel(channel),
      options(connection.options),
      settings(std::move(settings)),
      startTime(Clock::now()),
      copiesLeft(connection.options.copies > 0 ? connection.options.copies : 1) {}

void BurnJob::run() {
    if (connection.session == nullptr) throw new Exception("empty session");
    int workers = workerCount();
    JobAcceptance acceptance(
        connection.options, workers > 1 ? JobAcceptance::severalWriters : JobAcceptance::oneWriter);
    AnswersToJob answers(channel, acceptance);
    WritersInUse inUse(connection, workers);
    if (workers == 1) {
        Worker(*this, connection.connectionId * 100).run();
    } else {
        runWorkers(workers);
    }
    channel.ok("cdrecord success");
}

int BurnJob::workerCount() const {
    WriterQueues* queues = connection.context.writerQueues();
    int suitable = 1;
    if (queues != nullptr && options.writer.length() == 0) {
        suitable = queues->countWriters(options.medium.cStr(), options.speed);
    }
    int copies = options.copies > 0 ? options.copies : 1;
    return std::max(1, std::min(suitable, copies));
}

void BurnJob::runWorkers(int workers) {
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[workers]);
    int started = 0;
    for (int i = 0; i < workers; i++) {
        done[i].store(false);
        WorkerThread* thread = new WorkerThread(*this, connection.connectionId * 100 + i, done[i]);
        if (!Thread::start(thread)) {
            delete thread;
            done[i].store(true);
            continue;
        }
        started++;
    }
    for (;;) {
        bool all = true;
        for (int i = 0; i < workers; i++) all = all && done[i].load();
        if (all) break;
        // The answers of the client reach the workers through this thread; after a cancel or
        // the end of input there is nothing more to read, so only wait.
        if (answerOnce()) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (started == 0) throw new Exception("cannot start a writer thread");
    // A failed copy must not end in "success".
    MutexLock guard(failureLock);
    if (failure) throw failure.release();
}

bool BurnJob::answerOnce() {
    try {
        return channel.cancelled(1);
    } catch (Exception* e) {
        // An answer that needs a writer ("setAcceptMedium" without a writer prefix) cannot be
        // meant for this thread, which holds none. The job must not end while its workers run.
        std::unique_ptr<Exception> guard(e);
        theLog().error(temp.append("answer without a writer: ").append(e->text));
        return false;
    }
}

bool BurnJob::takeCopy() {
    MutexLock guard(copiesLock);
    if (copiesLeft <= 0) return false;
    copiesLeft--;
    return true;
}

void BurnJob::giveBackCopy() {
    MutexLock guard(copiesLock);
    copiesLeft++;
}

int BurnJob::finishCopy() {
    MutexLock guard(copiesLock);
    return ++copiesDone;
}

void BurnJob::keepFailure(Exception* e) {
    std::unique_ptr<Exception> guard(e);
    MutexLock lock(failureLock);
    if (!failure) failure = std::move(guard);
}
