// One copy's cdrecord write, with the image builder on the fly, the event loop and the retries.
// Untrusted input: the session's track names (single arguments of cdrecord), the client's
// options, and the tools' output lines (parsed by Cdrecord, passed on only as "%s" arguments).
// Runs in the thread that holds the writer's slot. Failures throw Exception; the worker reports
// them to the client (401) and as the command's ERR reply.
#include "jobs/CdrecordRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/FormattedText.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Cdrecord.h"
#include "jobs/CdrecordArgs.h"
#include "jobs/ImageBuilder.h"
#include "jobs/JobSupport.h"
#include "jobs/SessionKind.h"
#include "jobs/WriterTray.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

// Limits silence, not the length of the write: eventLoop starts a new wait after output from
// either watched process.
constexpr int writeTimeoutSeconds = 3600;
constexpr int mkisofsPriority = 97;
// "No such device" lines after which the SCSI bus is reset, and after which the run ends.
constexpr int scsiResetAfter = 10;
constexpr int scsiGiveUpAfter = 11;
// Counts all runs, not just repeats: a calibration error in the third run goes to the caller.
constexpr int powerCalibrationRuns = 3;

// Real-time round robin for the image builder that feeds the writer, so that its FIFO never
// runs dry; the root gate does it when the server may not.
void raiseScheduling(int pid, const ConfigSnapshot& settings) {
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = mkisofsPriority;
    // The direct call comes first; the gate process is started only when it fails.
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    Process gate(settings.text("rootGatePath").c_str());
    gate.addArg("%s", "setScheduler");
    gate.addArg("%d", pid);
    gate.addArg("%s", "RR");
    gate.addArg("%d", mkisofsPriority);
    // Stays -1 when execute throws, so a gate that cannot run and one that reports failure end in
    // the same log line. Neither stops the write.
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

// Drops the lines mkisofs has written (they are copied to the log); false at their end.
bool drainMkisofs(Process& mkisofs) {
    // Reads at least once, because poll may have reported the end of output rather than a line. It
    // then empties the buffer, since poll cannot see lines already taken from the pipe.
    do {
        if (mkisofs.readLine(0) == nullptr) return false;
    } while (mkisofs.hasLine());
    return true;
}

bool isDeviceGoneLine(const char* line) {
    return std::strstr(line, "No such device or address.") != nullptr &&
           std::strstr(line, "Cannot send SCSI cmd via ioctl") != nullptr;
}

}  // namespace

CdrecordRun::CdrecordRun(Server& connection, JobChannel& channel, int slotIndex,
                         const ConnectionOptions& options, ConfigSnapshotPtr settings,
                         time_t jobStart)
    : connection(connection),
      channel(channel),
      slotIndex(slotIndex),
      jobStart(jobStart),
      slot(writerSlot(slotIndex)),
      options(options),
      settings(std::move(settings)) {}

// Repeats runOnce for the two failures another run can cure: a power calibration error, after
// reloading the disc, and a disc without room for a further session, by closing it. closeCD is a
// reference, so the caller sees that change too.
void CdrecordRun::write(bool& closeCD) {
    for (int attempt = 1;; attempt++) {
        try {
            runOnce(closeCD);
            return;
        } catch (Exception* e) {
            // Exceptions travel as pointers, so the handler owns this one. A retry lets guard
            // delete it; a rethrow must release it first, or the caller would receive a deleted
            // object.
            std::unique_ptr<Exception> guard(e);
            if (dynamic_cast<PowerCalibrationError*>(e)) {
                if (attempt >= powerCalibrationRuns) throw guard.release();
                WriterTray tray(slotIndex, settings);
                ignoreErrors([&] { tray.ejectMedium(); });
                // Not wrapped like the eject: if loading throws, that error leaves write in place
                // of the calibration error.
                tray.loadMedium();
            } else if (dynamic_cast<NoRoomForAnotherSession*>(e) && attempt == 1) {
                // The next run omits "-multi". The attempt test allows this switch only after the
                // first run; the same error in a later run is passed on.
                closeCD = true;
            } else {
                throw guard.release();
            }
        }
        theLog().print(3, temp.append("Server::run_cdrecord() retry ").append(attempt));
    }
}

void CdrecordRun::runOnce(bool closeCD) {
    MediumRecord& medium = slot.medium;
    slot.jobStartTime = Clock::now();
    slot.fifoFill = 100;
    slot.percentDone = 0;
    // Needed for a retry as well: a stateFixating left by the previous run would make eventLoop
    // treat silence as fixation progress.
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrecord2");

    // A fresh parser for each run, so sense data, MB counts and the "may not fit" flag of a failed
    // run do not carry over. The medium record does persist between runs.
    Cdrecord cdrecord(*settings, slotIndex, &medium);
    bool onTheFly = false;
    addArguments(cdrecord, closeCD, onTheFly);
    std::unique_ptr<Process> mkisofs;
    if (onTheFly) {
        mkisofs.reset(new Process(toolPath(*settings, "mkisofs")));
        mkisofs->setStopHarmsDisc();  // it feeds the write
        // mkisofs must be running before the next steps, which use its process id and its output
        // descriptor.
        ImageBuilder(connection, channel, settings, slotIndex, jobStart).startMkisofs(*mkisofs);
        raiseScheduling(mkisofs->getPid(), *settings);
        // Gives cdrecord a descriptor of its own for the image pipe, independent of the one the
        // mkisofs object holds. Close-on-exec keeps the duplicate from leaking into other programs
        // the server starts.
        int input = fcntl(mkisofs->getOutputFd(), F_DUPFD_CLOEXEC, 0);
        if (input < 0) throw new Exception("cannot pass the image to cdrecord");
        cdrecord.setInputFd(input);
    }
    cdrecord.logArgs();
    cdrecord.setLogFile(connection.nextProcessOutputFile().cStr());
    cdrecord.setStopHarmsDisc();
    cdrecord.start(nullptr, false);
    Evidence evidence;
    int result = eventLoop(cdrecord, mkisofs.get(), evidence);
    if (result != 0) theLog().print(1, temp.append("result of cdrecord = ").append(result));
    // Exit status 0 is not enough: the output must also show a written track or the start of
    // fixation. Without either, the run is reported as a failure below.
    if (result == 0 && (evidence.trackWritten || cdrecord.isFixating())) {
        if (medium.singleSession) channel.statusLine("HINT", "CD was closed");
        return;
    }
    // Null means that no command failed, and "" that the failed command left no description. Both
    // fall through to the message made from the exit status and the last output.
    const char* failed = cdrecord.getFirstFailedText();
    if (failed != nullptr && failed[0] != '\0') {
        // The exception type steers write: PowerCalibrationError leads to a reload and another
        // run, while a plain ToolFailure ends the copy.
        if (cdrecord.firstFailureIsPowerCalibration())
            throw new PowerCalibrationError(temp.append(failed));
        throw new ToolFailure(temp.append(failed));
    }
    throw new ToolFailure(temp.append(cdrecordFailure(result, evidence.tail).c_str()));
}

// The argument list: what the session is decides the source (audio tracks, an image file, a
// data image made before or on the fly).
void CdrecordRun::addArguments(Cdrecord& cdrecord, bool closeCD, bool& onTheFly) {
    const ConfigSnapshot& config = *settings;
    const MediumRecord& medium = slot.medium;
    CdrecordInputs in;
    in.cdrecordArgs = config.text("cdrecordArgs");
    in.overburn = options.overburn;
    in.overburnSupportArgs = config.text("overburnSupportArgs");
    in.dao = options.dao;
    in.wantsTAO = config.flag("cdrecordWantsTAO");
    in.useBurnFree = config.flag("useBurnFree");
    in.writerBurnFree = slot.burnFree.load() != 0;
    in.laserOffOption = options.laserOff;
    in.laserSetting = config.laser;
    in.gracetimeChanged = gracetimeChanged(config, in.gracetime);
    in.closeCD = closeCD;
    // An option below 1 means that the client chose no speed, so the configured default applies.
    in.speed = options.speed >= 1 ? options.speed : config.number("defaultSpeed");
    SessionKind kind = sessionKindOf(connection);
    if (kind.letter == 'A') {
        in.source = CdrecordInputs::audio;
        // The workers of one job share the session, whose track walk has a position.
        std::lock_guard<std::mutex> guard(connection.copiesLock);
        // firstTrack restarts the shared walk and an empty name ends it. The lock must cover the
        // whole loop, or another worker's step would make this list skip tracks.
        for (String track = connection.session->firstTrack(); track.length() > 0;
             track = connection.session->nextTrack()) {
            // Stored as a std::string copy, so the list stays valid after the walk moves on and
            // the lock is released.
            in.tracks.push_back(track.cStr());
        }
        in.cdText = connection.trackInfoPresent;
    } else if (kind.letter == 'I') {
        in.source = CdrecordInputs::image;
        in.imagePath = kind.path;
    } else if (config.flag("imageOnTheFly")) {
        in.source = CdrecordInputs::dataOnTheFly;
        in.imageSize = medium.imageSize;
        // Tells runOnce to start mkisofs and connect it; the other sources leave the caller's
        // false in place.
        onTheFly = true;
    } else {
        in.source = CdrecordInputs::dataImageFile;
        in.imagePath = config.writers[slotIndex].imageFile.cStr();
    }
    CdrecordCommand command = buildCdrecordCommand(in);
    // Passed through "%s" so that a percent sign in a track name or setting is not taken as a
    // format directive.
    for (const std::string& arg : command.args) cdrecord.addArg("%s", arg.c_str());
    // Without this the parser would turn "may not fit" into an error and stop cdrecord at its
    // countdown.
    if (command.overburnAllowed) cdrecord.setOverburnAllowed(1);
}

// The writer slot's progress from one cdrecord line.
void CdrecordRun::followLine(Cdrecord& cdrecord, const char* line) {
    MediumRecord& medium = slot.medium;
    // The line kind belongs to the line last read, so this must run after readLine and before the
    // next one.
    if (cdrecord.getLineKind() == Cdrecord::blocksLine) {
        // A blankState of -1 leaves the question open; the medium then counts as blank if all its
        // blocks are free.
        bool blank = medium.blankState == 1 ||
                     (medium.blankState == -1 && medium.freeBlocks == medium.totalBlocks);
        CapacityKB kb = capacityKB(medium.totalBlocks, medium.freeBlocks, medium.remainingBlocks,
                                   blank, medium.sectorSize);
        channel.statusLine("HINT",
                           formattedText("capacity %lld %lld %lld", kb.total, kb.free, kb.usable));
    } else if (cdrecord.getLineKind() == Cdrecord::progressLine) {
        int written = cdrecord.getWrittenMB();
        int total = cdrecord.getTotalMB();
        channel.statusLine("HINT", formattedText("Track 01: %d of %d", written, total));
        // 175 of 700 MB gives 25. A total of 0, when no track size was announced, gives 100
        // instead of dividing by zero.
        slot.percentDone = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
        slot.noteFifoFill(cdrecord.getFifoFill());
        slot.noteAmount(written * 1024LL, total * 1024LL);
    } else if (std::strncmp(line, "Fixating...", 11) == 0) {
        slot.fifoFill = 100;
        slot.percentDone = 0;
        // Together with percentDone below 100, this switches eventLoop to one-second waits whose
        // silence counts as progress.
        slot.state = WriterSlot::stateFixating;
        channel.statusLine("HINT", "fixating");
    } else if (std::strncmp(line, "Fixating time:", 14) == 0) {
        // Ends the one-second waits, since eventLoop needs a value below 100 for them.
        slot.percentDone = 100;
        channel.statusLine("HINT", percentDoneText(100));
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
void CdrecordRun::fixationTick(Cdrecord& cdrecord, int& ticks) {
    // Tested before counting, so 600 ticks are accepted and the next one throws.
    if (ticks >= maxFixationTicks) throw new TimeOut("cdrecord timeout");
    ticks++;
    int percent = fixationPercent(ticks, cdrecord.getEstimatedFixationSeconds());
    slot.percentDone = percent;
    channel.statusLine("HINT", percentDoneText(percent));
    if (percent < 100) {
        theLog().debug("fixating", "percent = %d", percent);
    } else {
        theLog().print(5, temp.append("Fixating percent = ").append(percent));
    }
}

// Waits for output of both processes and handles it until cdrecord's output ends or the device is
// given up, then returns cdrecord's result. Exceptions from the parser pass through to write,
// which decides on a retry.
int CdrecordRun::eventLoop(Cdrecord& cdrecord, Process* mkisofs, Evidence& evidence) {
    bool mkisofsOpen = mkisofs != nullptr && mkisofs->getErrorFd() >= 0;
    int ticks = 0;
    int deviceErrors = 0;
    for (;;) {
        bool fixating = slot.state == WriterSlot::stateFixating && slot.percentDone < 100;
        // mkisofs is left out during fixation: its output or end would wake the poll early, and no
        // tick would be counted for that wait.
        bool watchMkisofs = mkisofsOpen && !fixating;
        // Buffered lines are checked before polling, because poll sees only the pipe and could
        // sleep while a line is waiting.
        bool cdrecordReady = cdrecord.hasLine();
        bool mkisofsReady = watchMkisofs && mkisofs->hasLine();
        if (!cdrecordReady && !mkisofsReady) {
            // poll ignores an entry with descriptor -1 and reports no events for it, so the array
            // can keep two entries.
            struct pollfd fds[2] = {{cdrecord.getOutputFd(), POLLIN, 0},
                                    {watchMkisofs ? mkisofs->getErrorFd() : -1, POLLIN, 0}};
            // The silence limit runs on the server's clock (a test moves it past the limit).
            int ready = Process::waitForOutput(fds, 2, fixating ? 1 : writeTimeoutSeconds);
            if (ready < 0) throw new Exception("cdrecord poll failed");
            if (ready == 0) {
                if (slot.state != WriterSlot::stateFixating) throw new TimeOut("cdrecord timeout");
                fixationTick(cdrecord, ticks);
                continue;
            }
            // Hang-up and error count as ready too, so that the read below gets to see the end of
            // output.
            cdrecordReady = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            mkisofsReady = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        // Keeps the mkisofs message pipe from filling up, which would block mkisofs and starve the
        // writer. After its end it is no longer polled, as a closed pipe would report ready again
        // and again.
        if (mkisofsReady) mkisofsOpen = drainMkisofs(*mkisofs);
        if (!cdrecordReady) continue;
        bool ended = false;
        do {
            // Also runs the parser on the line, which may throw, for example when the disc has no
            // room for another session.
            const char* line = cdrecord.readLine(0);
            if (line == nullptr) {
                ended = true;
                break;
            }
            channel.statusLine("CDRECORD", line);
            followLine(cdrecord, line);
            noteEvidence(cdrecord, line, evidence.trackWritten, evidence.tail);
            if (isDeviceGoneLine(line)) {
                deviceErrors++;
                // Equality makes the reset happen once, at the tenth such line; the next one ends
                // the run. Other lines in between do not reset the count.
                if (deviceErrors == scsiResetAfter) WriterTray(slotIndex, settings).resetScsi();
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
