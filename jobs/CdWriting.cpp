// The "burnSession" job: every copy of the connection's session, on one writer in the
// connection's thread or on several writers in Server::Worker threads; per copy the wait for a
// medium, the fast blank of the TOC, the image, the cdrecord run with its retries (power
// calibration error, "restartWithoutMulti") and its event loop (capacity, progress, FIFO,
// fixation estimate, SCSI reset), the job record and the eject. Also the tray runs that every
// job uses and the root gate calls of the CD writing.
// Untrusted input: the session's track names (single arguments of cdrecord), the client's
// options, and the tools' output lines (parsed by Cdrecord). Failures throw Exception; the
// message reaches the client as a 401 line and as the command's ERR reply.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "jobs/Cdrecord.h"
#include "jobs/CdrecordArgs.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/ToolEvidence.h"
#include "jobs/Verify.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

constexpr int writeTimeoutSeconds = 3600;
constexpr int mkisofsPriority = 97;
// "No such device" lines after which the SCSI bus is reset, and after which the run ends.
constexpr int scsiResetAfter = 10;
constexpr int scsiGiveUpAfter = 11;
const char trayHelp[] = "/help/tray.html";

// What the session is: a directory (data), a ".wav" file (audio) or another file (image).
struct SessionKind {
    char letter = 'S';
    std::string path;  // the first track
};

SessionKind sessionKindOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    SessionKind kind;
    {
        // The workers of one job share the session, whose track walk has a position.
        std::lock_guard<std::mutex> guard(connection.copiesLock);
        kind.path = connection.session->firstTrack().cStr();
    }
    if (kind.path.empty()) throw new Exception("empty session");
    struct stat info;
    bool directory = stat(kind.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (directory) {
        kind.letter = 'S';
    } else if (kind.path.find(".wav") != std::string::npos) {
        kind.letter = 'A';
    } else {
        kind.letter = 'I';
    }
    return kind;
}

// Runs one small cdrecord query on the calling thread's writer; errors are the caller's.
int runCdrecord(int slotIndex, std::initializer_list<const char*> arguments) {
    Cdrecord cdrecord(slotIndex, nullptr);
    for (const char* argument : arguments) cdrecord.addArg("%s", argument);
    return cdrecord.execute();
}

// Real-time round robin for the image builder that feeds the writer, so that its FIFO never
// runs dry; the root gate does it when the server may not.
void raiseScheduling(int pid) {
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = mkisofsPriority;
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    Process gate(theConfig().getActiveValue("rootGatePath").cStr());
    gate.addArg("%s", "setScheduler");
    gate.addArg("%d", pid);
    gate.addArg("%s", "RR");
    gate.addArg("%d", mkisofsPriority);
    int result = -1;
    try {
        result = gate.execute();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    if (result != 0) {
        theLog().print(2,
                       temp.append("Cannot set mkisofs scheduler to RR ").append(mkisofsPriority));
    }
}

void runWorkers(Server& c, int workers);
void copyLoop(Server& c, bool& closeCD);
void finishWriter(Server& c, int slotIndex);
void writeCD(Server& c, char kindLetter, bool& closeCD);
void reportCopy(Server& c, const char* tool);
// What a cdrecord run showed besides its result: whether a track was written whole or the disc
// was fixated, and its last lines that are no progress.
struct WriteEvidence {
    bool trackWritten = false;
    ToolTail tail;
};
int writeEventLoop(Server& c, Cdrecord& cdrecord, Process* mkisofs, WriteEvidence& evidence);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points of the command handlers

void runBurnSessionJob(Server& connection) {
    connection.burnSession();
}

void runCreateImageJob(Server& connection) {
    connection.createISOImage();
}

// ---------------------------------------------------------------------------------------------
// Workers

class Server::Worker : public Thread {
public:
    // done and failure belong to the job that waits for this worker; the thread object deletes
    // itself after run(), so it touches them last.
    Worker(Server& connection, int number, std::atomic<bool>& done, std::mutex& failureLock,
           std::unique_ptr<Exception>& failure)
        : connection(connection),
          number(number),
          done(done),
          failureLock(failureLock),
          failure(failure) {}

    void run() override {
        try {
            connection.workerJob(number);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::move(guard);
        }
        done.store(true);
    }

private:
    Server& connection;
    int number;
    std::atomic<bool>& done;
    std::mutex& failureLock;
    std::unique_ptr<Exception>& failure;
};

void Server::burnSession() {
    jobStartTime = Clock::now();
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        copiesDone = 0;
        copiesLeft = options.copies > 0 ? options.copies : 1;
    }
    if (session == nullptr) throw new Exception("empty session");
    WriterQueues* queues = theWriterQueues();
    int suitable = 1;
    // A named writer is one writer, however many copies are asked for.
    if (queues != nullptr && options.writer.length() == 0) {
        suitable = queues->countWriters(options.medium.cStr(), options.speed);
    }
    int workers = std::min(suitable, copiesLeft);
    if (workers < 1) workers = 1;
    // The writer prefix of the client's lines is only right while the job runs.
    struct WritersInUse {
        Server& connection;
        ~WritersInUse() { connection.writersInUse = 0; }
    } inUse{*this};
    if (workers == 1) {
        writersInUse = 1;
        workerJob(connectionId * 100);
    } else {
        runWorkers(*this, workers);
    }
    ok("%s", "cdrecord success");
}

namespace {

void runWorkers(Server& c, int workers) {
    c.writersInUse = workers;
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[workers]);
    std::mutex failureLock;
    std::unique_ptr<Exception> failure;
    int started = 0;
    for (int i = 0; i < workers; i++) {
        done[i].store(false);
        Server::Worker* worker =
            new Server::Worker(c, c.connectionId * 100 + i, done[i], failureLock, failure);
        if (!Thread::start(worker)) {
            delete worker;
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
        if (c.wasCancelled(1) != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (started == 0) throw new Exception("cannot start a writer thread");
    // A failed copy must not end in "success".
    if (failure) throw failure.release();
}

void finishWriter(Server& c, int slotIndex) {
    Config& config = theConfig();
    bool discInside = false;
    try {
        discInside = c.noDisc(false) == 0;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    try {
        if (discInside && config.getActiveBoolean("ejectOnDone")) c.ejectMedium();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    // The image file is emptied while the slot is still held: nobody else may write it now.
    try {
        if (config.removeSessions && !config.getActiveBoolean("imageOnTheFly")) {
            int fd = ::open(config.writers[slotIndex].imageFile.cStr(),
                            O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) ::close(fd);
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    releaseWriterSlot(slotIndex);
}

// closeCD is the worker's own copy of the option (see workerJob).
void copyLoop(Server& c, bool& closeCD) {
    Config& config = theConfig();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(c.copiesLock);
            if (c.copiesLeft <= 0) return;
            c.copiesLeft--;
        }
        try {
            c.waitForMedium();
        } catch (Exception* e) {
            if (e->is(FailureKind::cancelled)) {
                std::lock_guard<std::mutex> guard(c.copiesLock);
                c.copiesLeft++;
            }
            throw e;
        }
        SessionKind kind = sessionKindOf(c);
        std::string kindText(1, kind.letter);
        const char* tool = "cdrecord";
        WriterSlot& slot = callingThreadSlot();
        try {
            stopIfClientLeft(c);
            if (slot.medium.mediumType.startsWith("DVD")) {
                tool = "growisofs";
                kindText += "D";
                c.burnDVD(kind.letter == 'S' ? 1 : 2);
            } else {
                writeCD(c, kind.letter, closeCD);
            }
            if (c.options.verify) verify(c);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            try {
                c.readTOC();
            } catch (Exception* again) {
                std::unique_ptr<Exception> ignored(again);
            }
            c.writeJobRecord(kindText.c_str(), e->text.cStr());
            theLog().error(temp.append(e->text));
            c.codeMessage(401, temp.append(e->text), 10);
            throw guard.release();
        }
        c.writeJobRecord(kindText.c_str(), "OK");
        try {
            if (config.getActiveBoolean("ejectOnDone")) c.ejectMedium();
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
        }
        reportCopy(c, tool);
    }
}

void writeCD(Server& c, char kindLetter, bool& closeCD) {
    WriterSlot& slot = callingThreadSlot();
    if (c.options.blankTOC) {
        c.message("HINT", "%s", "blanking TOC");
        try {
            c.run_cdrecordBlank("fast");
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            // A write-once disc cannot be blanked; that is no reason to stop.
            if (slot.medium.erasable) throw guard.release();
        }
    }
    if (kindLetter == 'S') {
        c.message("HINT", "%s", "making image");
        c.run_mkisofs();
        c.message("HINT", "%s", "image ready");
    }
    stopIfClientLeft(c);
    c.message("HINT", "%s", "cdrecord started");
    c.run_cdrecord(closeCD);
}

void reportCopy(Server& c, const char* tool) {
    String text(tool);
    text.append(" success");
    if (c.options.copies >= 2) {
        int number;
        {
            std::lock_guard<std::mutex> guard(c.copiesLock);
            number = ++c.copiesDone;
        }
        text.append(" (copy ").append(number).append(")");
        c.codeMessage(101, text, 3);
    } else {
        theLog().print(3, text);
    }
}

}  // namespace

void Server::workerJob(int workerNumber) {
    WriterQueues* queues = theWriterQueues();
    if (queues == nullptr) throw new Exception("no writer available");
    enterWriterQueues(*this, *queues, workerNumber);
    std::unique_ptr<Exception> kept;
    int slotIndex = -1;
    // This worker's own copy of the option its cdrecord retry may change: a disc without room
    // for another session closes only the copies of this writer, and the client's option stays
    // as it was set for the other writers of the job and for the next job.
    bool closeCD = options.closeCD;
    try {
        slotIndex = reserveDevice(workerNumber, false);
        writerSlot(slotIndex).jobStartTime = Clock::now();
        copyLoop(*this, closeCD);
    } catch (Exception* e) {
        kept.reset(e);
    }
    if (slotIndex >= 0 && writerSlotOf(Thread::currentThread()) == slotIndex) {
        finishWriter(*this, slotIndex);
    }
    queues->remove(workerNumber);
    if (kept) throw kept.release();
}

// ---------------------------------------------------------------------------------------------
// cdrecord

void Server::run_cdrecord(bool& closeCD) {
    for (int attempt = 1;; attempt++) {
        try {
            run_cdrecord2(closeCD);
            return;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (dynamic_cast<PowerCalibrationError*>(e)) {
                if (attempt >= 3) throw guard.release();
                try {
                    ejectMedium();
                } catch (Exception* ejectError) {
                    std::unique_ptr<Exception> ignored(ejectError);
                }
                loadMedium();
            } else if (dynamic_cast<NoRoomForAnotherSession*>(e) && attempt == 1) {
                closeCD = true;
            } else {
                throw guard.release();
            }
        }
        theLog().print(3, temp.append("Server::run_cdrecord() retry ").append(attempt));
    }
}

void Server::run_cdrecord2(bool closeCD) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    slot.jobStartTime = Clock::now();
    slot.fifoFill = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrecord2");
    Config& config = theConfig();

    Cdrecord cdrecord(slotIndex, &medium);
    CdrecordInputs in;
    in.cdrecordArgs = config.getActiveValue("cdrecordArgs").cStr();
    in.overburn = options.overburn;
    in.overburnSupportArgs = config.getActiveValue("overburnSupportArgs").cStr();
    in.dao = options.dao;
    in.wantsTAO = config.getActiveBoolean("cdrecordWantsTAO");
    in.useBurnFree = config.getActiveBoolean("useBurnFree");
    in.writerBurnFree = slot.burnFree.load() != 0;
    in.laserOffOption = options.laserOff;
    in.laserSetting = config.laser;
    in.gracetimeChanged = gracetimeChanged(in.gracetime);
    in.closeCD = closeCD;
    in.speed = options.speed >= 1 ? options.speed : config.getActiveInt("defaultSpeed");
    SessionKind kind = sessionKindOf(*this);
    bool onTheFly = false;
    if (kind.letter == 'A') {
        in.source = CdrecordInputs::audio;
        std::lock_guard<std::mutex> guard(copiesLock);
        for (String track = session->firstTrack(); track.length() > 0;
             track = session->nextTrack()) {
            in.tracks.push_back(track.cStr());
        }
        in.cdText = trackInfoPresent;
    } else if (kind.letter == 'I') {
        in.source = CdrecordInputs::image;
        in.imagePath = kind.path;
    } else if (config.getActiveBoolean("imageOnTheFly")) {
        in.source = CdrecordInputs::dataOnTheFly;
        in.imageSize = medium.imageSize;
        onTheFly = true;
    } else {
        in.source = CdrecordInputs::dataImageFile;
        in.imagePath = config.writers[slotIndex].imageFile.cStr();
    }
    CdrecordCommand command = buildCdrecordCommand(in);
    for (const std::string& arg : command.args) cdrecord.addArg("%s", arg.c_str());
    if (command.overburnAllowed) cdrecord.setOverburnAllowed(1);

    std::unique_ptr<Process> mkisofs;
    if (onTheFly) {
        mkisofs.reset(new Process(toolPath("mkisofs")));
        mkisofs->setStopHarmsDisc();  // it feeds the write
        startMkisofs(*mkisofs);
        raiseScheduling(mkisofs->getPid());
        int input = fcntl(mkisofs->getOutputFd(), F_DUPFD_CLOEXEC, 0);
        if (input < 0) throw new Exception("cannot pass the image to cdrecord");
        cdrecord.setInputFd(input);
    }
    cdrecord.logArgs();
    cdrecord.setLogFile(nextProcessOutputFile().cStr());
    cdrecord.setStopHarmsDisc();
    cdrecord.start(nullptr, false);
    WriteEvidence evidence;
    int result = writeEventLoop(*this, cdrecord, mkisofs.get(), evidence);
    if (result != 0) theLog().print(1, temp.append("result of cdrecord = ").append(result));
    if (result == 0 && (evidence.trackWritten || cdrecord.isFixating())) {
        if (medium.singleSession) message("HINT", "%s", "CD was closed");
        return;
    }
    const char* failed = cdrecord.getFirstFailedText();
    if (failed != nullptr && failed[0] != '\0') {
        if (cdrecord.firstFailureIsPowerCalibration())
            throw new PowerCalibrationError(temp.append(failed));
        throw new ToolFailure(temp.append(failed));
    }
    throw new ToolFailure(temp.append(cdrecordFailure(result, evidence.tail).c_str()));
}

namespace {

// The writer slot's progress from one cdrecord line.
void followCdrecordLine(Server& c, WriterSlot& slot, Cdrecord& cdrecord, const char* line) {
    MediumRecord& medium = slot.medium;
    if (cdrecord.getLineKind() == Cdrecord::blocksLine) {
        bool blank = medium.blankState == 1 ||
                     (medium.blankState == -1 && medium.freeBlocks == medium.totalBlocks);
        CapacityKB kb = capacityKB(medium.totalBlocks, medium.freeBlocks, medium.remainingBlocks,
                                   blank, medium.sectorSize);
        c.message("HINT", "capacity %lld %lld %lld", kb.total, kb.free, kb.usable);
    } else if (cdrecord.getLineKind() == Cdrecord::progressLine) {
        int written = cdrecord.getWrittenMB();
        int total = cdrecord.getTotalMB();
        c.message("HINT", "Track 01: %d of %d", written, total);
        slot.percentDone = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
        slot.noteFifoFill(cdrecord.getFifoFill());
        slot.noteAmount(written * 1024LL, total * 1024LL);
    } else if (std::strncmp(line, "Fixating...", 11) == 0) {
        slot.fifoFill = 100;
        slot.percentDone = 0;
        slot.state = WriterSlot::stateFixating;
        c.message("HINT", "%s", "fixating");
    } else if (std::strncmp(line, "Fixating time:", 14) == 0) {
        slot.percentDone = 100;
        c.message("HINT", "%s %d", "percentDone", 100);
        // A record for tuning the estimate.
        String note("Fixating speed = ");
        note.append(medium.writeSpeed);
        if (medium.erasable) note.append(", RW");
        if (medium.freeBlocks == medium.totalBlocks) note.append(", first session");
        note.append(", estimated = ").append(cdrecord.getEstimatedFixationSeconds());
        theLog().print(5, note);
    }
}

// One second of fixation without output: the estimated progress. Throws "cdrecord timeout"
// when the fixation has lasted too long.
void fixationTick(Server& c, WriterSlot& slot, Cdrecord& cdrecord, int& ticks) {
    if (ticks >= maxFixationTicks) throw new TimeOut("cdrecord timeout");
    ticks++;
    int percent = fixationPercent(ticks, cdrecord.getEstimatedFixationSeconds());
    slot.percentDone = percent;
    c.message("HINT", "%s %d", "percentDone", percent);
    if (percent < 100) {
        theLog().debug("fixating", "percent = %d", percent);
    } else {
        theLog().print(5, temp.append("Fixating percent = ").append(percent));
    }
}

// Drops the lines mkisofs has written (they are copied to the log); false at their end.
bool drainMkisofs(Process& mkisofs) {
    do {
        if (mkisofs.readLine(0) == nullptr) return false;
    } while (mkisofs.hasLine());
    return true;
}

int writeEventLoop(Server& c, Cdrecord& cdrecord, Process* mkisofs, WriteEvidence& evidence) {
    WriterSlot& slot = callingThreadSlot();
    bool mkisofsOpen = mkisofs != nullptr && mkisofs->getErrorFd() >= 0;
    int ticks = 0;
    int deviceErrors = 0;
    for (;;) {
        bool fixating = slot.state == WriterSlot::stateFixating && slot.percentDone < 100;
        bool watchMkisofs = mkisofsOpen && !fixating;
        bool cdrecordReady = cdrecord.hasLine();
        bool mkisofsReady = watchMkisofs && mkisofs->hasLine();
        if (!cdrecordReady && !mkisofsReady) {
            struct pollfd fds[2] = {{cdrecord.getOutputFd(), POLLIN, 0},
                                    {watchMkisofs ? mkisofs->getErrorFd() : -1, POLLIN, 0}};
            // The silence limit runs on the server's clock (a test moves it past the limit).
            int ready = Process::waitForOutput(fds, 2, fixating ? 1 : writeTimeoutSeconds);
            if (ready < 0) throw new Exception("cdrecord poll failed");
            if (ready == 0) {
                if (slot.state != WriterSlot::stateFixating) throw new TimeOut("cdrecord timeout");
                fixationTick(c, slot, cdrecord, ticks);
                continue;
            }
            cdrecordReady = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            mkisofsReady = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        if (mkisofsReady) mkisofsOpen = drainMkisofs(*mkisofs);
        if (!cdrecordReady) continue;
        bool ended = false;
        do {
            const char* line = cdrecord.readLine(0);
            if (line == nullptr) {
                ended = true;
                break;
            }
            c.message("CDRECORD", "%s", line);
            followCdrecordLine(c, slot, cdrecord, line);
            noteEvidence(cdrecord, line, evidence.trackWritten, evidence.tail);
            if (std::strstr(line, "No such device or address.") != nullptr &&
                std::strstr(line, "Cannot send SCSI cmd via ioctl") != nullptr) {
                deviceErrors++;
                if (deviceErrors == scsiResetAfter) c.resetScsi();
                if (deviceErrors >= scsiGiveUpAfter) {
                    ended = true;
                    cdrecord.terminate();
                    break;
                }
            }
        } while (cdrecord.hasLine());
        if (ended) break;
    }
    return cdrecord.getResult();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tray and bus

void Server::ejectMedium() {
    int slotIndex = callingThreadSlotIndex();
    try {
        Cdrecord inquiry(slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        // An open, empty tray needs nothing.
        if (inquiry.isNoMediumTrayOpen()) return;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    if (runCdrecord(slotIndex, {"-eject"}) != 0) {
        throw new Exception(temp.append("Cannot open tray ").append(trayHelp));
    }
}

void Server::ejectNow() {
    runCdrecord(callingThreadSlotIndex(), {"-eject"});
}

void Server::loadMedium() {
    runCdrecord(callingThreadSlotIndex(), {"-load"});
}

void Server::resetScsi() {
    int slotIndex = callingThreadSlotIndex();
    Config& config = theConfig();
    if (config.writers[slotIndex].rawDevice.indexOf("scd0") < 0) return;
    theLog().print(3, "running VORodevUdir -scsi...");
    Process gate(config.getActiveValue("rootGatePath").cStr());
    gate.addArg("%s", "-scsi");
    gate.execute();
    for (int attempt = 0; attempt < 30; attempt++) {
        Cdrecord inquiry(slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        if (!inquiry.isNoSuchDevice()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    theLog().print(3, "running VORodevUdir -scsi... done");
}
