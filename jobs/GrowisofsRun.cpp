// The DVD write of one copy: dvd+rw-format, growisofs with its line rules and retries.
// Untrusted input: the tools' output lines (read by the Growisofs rules and the progress
// scanners, passed on to the client only as "%s" arguments) and the session's path (a single
// argument). Runs in the thread that holds the writer's slot. Failures throw Exception; the
// calling job resets the writer slot and reports.
#include "jobs/GrowisofsRun.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Growisofs.h"
#include "jobs/GrowisofsArgs.h"
#include "jobs/ImageBuilder.h"
#include "jobs/JobSupport.h"
#include "protocol/ConnectionOptions.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

// Shared by the whole process and atomic, because a job thread may read them while another thread
// sets them.
std::atomic<int> readTimeout{Growisofs::readTimeoutSeconds};
std::atomic<int> closingTimeout{Growisofs::closingTimeoutSeconds};
// Counts the first attempt too, so at most two retries follow it.
constexpr int growisofsRuns = 3;

bool isTimeout(const Exception& e) {
    return e.is(FailureKind::timeOut);
}

// The session's directory or image file. Throws "empty session".
std::string sessionPathOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    String track = connection.session->firstTrack();
    if (track.length() == 0) throw new Exception("empty session");
    return track.cStr();
}

void addArgs(Process& run, const std::vector<std::string>& args) {
    // The text goes through "%s", so a percent sign in a path is not read as a format.
    for (const std::string& arg : args) run.addArg("%s", arg.c_str());
}

}  // namespace

// Applies to every run in the process, also to one already reading: the loops load the values anew
// before each line.
void GrowisofsRun::setToolTimeouts(int readSeconds, int closingSeconds) {
    readTimeout = readSeconds;
    closingTimeout = closingSeconds;
}

int GrowisofsRun::readTimeoutSeconds() {
    return readTimeout.load();
}

// Turns the time-out exception of readLine into a flag, so a null result has two meanings: with
// timedOut set the child was silent, otherwise its output ended. Callers must test timedOut first.
const char* GrowisofsRun::nextLine(Process& run, int timeoutSeconds, bool& timedOut) {
    timedOut = false;
    try {
        return run.readLine(timeoutSeconds);
    } catch (Exception* e) {
        // Exceptions are thrown as heap pointers, so the catcher owns them. The guard frees a
        // swallowed time-out, and release() hands any other exception on undeleted.
        std::unique_ptr<Exception> guard(e);
        if (!isTimeout(*e)) throw guard.release();
        timedOut = true;
        return nullptr;
    }
}

// growisofs runs the ISO builder named in the environment: MKISOFS for the original tool,
// GENISOIMAGE for Debian's. The environment is the whole process's; once set, later runs find
// the same value and change nothing.
void GrowisofsRun::prepareBuilderEnvironment(const ConfigSnapshot& settings) {
    static std::mutex environmentLock;
    // Copies on several writers can get here at the same time, and getenv and setenv must not run
    // against each other; the lock covers only callers of this method.
    std::lock_guard<std::mutex> guard(environmentLock);
    const char* mkisofs = toolPath(settings, "mkisofs");
    for (const char* name : {"MKISOFS", "GENISOIMAGE"}) {
        const char* now = getenv(name);
        // Comparing first leaves an already correct variable untouched, so pointers that other
        // threads got from getenv are not disturbed by every run.
        if (now == nullptr || std::strcmp(now, mkisofs) != 0) setenv(name, mkisofs, 1);
    }
    if (getenv("SUDO_COMMAND") != nullptr) unsetenv("SUDO_COMMAND");
}

// Connection, channel and options are kept as references and must outlive this object; the
// settings snapshot is held by its shared handle, so the configuration stays the same through all
// retries.
GrowisofsRun::GrowisofsRun(Server& connection, JobChannel& channel, int slotIndex,
                           const ConnectionOptions& options, ConfigSnapshotPtr settings,
                           int copySourceSlot, time_t jobStart)
    : connection(connection),
      channel(channel),
      slotIndex(slotIndex),
      jobStart(jobStart),
      slot(writerSlot(slotIndex)),
      options(options),
      settings(std::move(settings)),
      copySourceSlot(copySourceSlot) {}

// Formatting happens once, before the loop, and is not repeated by a retry. The format option wins
// over the medium test and is the only case that forces.
void GrowisofsRun::write(int source) {
    const MediumRecord& medium = slot.medium;
    if (options.format) {
        format(true);
    } else if (medium.blankState == 1 &&
               (medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW"))) {
        // A blank rewritable DVD is formatted before its first use.
        format(false);
    }
    // The loop has no end condition of its own: it is left by the return after a good run or by a
    // rethrow.
    for (int run = 1;; run++) {
        try {
            stopIfClientLeft(connection);
            runOnce(source);
            return;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            // Only a DeviceUnavailable leads to another run. It is retried after runs 1 and 2 and
            // passed on after run 3; any other failure leaves at once, even from run 1.
            if (run >= growisofsRuns || !dynamic_cast<DeviceUnavailable*>(e)) {
                throw guard.release();
            }
            theLog().print(3, temp.append("DVDplusRW::burnDVD() retry after: ").append(e->text));
        }
    }
}

// Does one complete attempt: collects the inputs, resets the slot, starts growisofs, feeds each
// output line to the rules and copies their effects to slot and client, then lets the rules judge
// the exit status. Everything is set up anew, so write() can call it again.
void GrowisofsRun::runOnce(int source) {
    MediumRecord& medium = slot.medium;
    const ConfigSnapshot& config = *settings;
    if (slotIndex < 0 || slotIndex >= static_cast<int>(config.writers.size()))
        throw new InternalError("Internal error: invalid writer %d", slotIndex);
    const WriterRecord& writer = config.writers[slotIndex];

    GrowisofsInputs in;
    in.sourceKind = source;
    in.rawDevice = writer.rawDevice.cStr();
    std::string sourceText = "copy";
    if (source == fromDirectory || source == fromImageFile) {
        in.sessionPath = sessionPathOf(connection);
        sourceText = in.sessionPath;
    } else {
        // Checked before the index is used; the progress mirroring further down relies on this
        // test for a disc source.
        if (copySourceSlot < 0 || copySourceSlot >= static_cast<int>(config.writers.size())) {
            throw new InternalError("Internal error: Has no source drive");
        }
        in.sourceRawDevice = config.writers[copySourceSlot].rawDevice.cStr();
    }

    slot.fifoFill = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    // The same assumed capacity goes to the medium record and to the rules, so both start from
    // equal figures: 2295104 blocks for dvdBlocks.
    int capacity = Growisofs::capacityBlocks(medium.mediumType.cStr());
    medium.totalBlocks = capacity;
    medium.freeBlocks = capacity;
    slot.jobStartTime = Clock::now();
    channel.statusLine("HINT", "growisofs started");
    theLog().print(3, temp.append("ServerPro::growisofs ").append(sourceText.c_str()));

    in.blankTOC = options.blankTOC;
    in.format = options.format;
    in.blankState = medium.blankState;
    in.mediumType = medium.mediumType.cStr();
    in.laserOff = options.laserOff;
    in.laserSetting = config.laser;
    in.overburnSupport = config.flag("overburnSupport");
    in.speed = options.speed;
    in.dvdVideo = options.dvdVideo;
    // The directory test runs only for a directory source; for an image file sessionPath names the
    // file itself.
    in.videoTsPresent = source == fromDirectory && hasVideoTsDirectory(in.sessionPath);

    Process run(toolPath(config, "growisofs"));
    run.setStopHarmsDisc();
    // growisofs' own arguments must be added before startMkisofs appends those of mkisofs and
    // starts the process.
    addArgs(run, buildGrowisofsArgs(in));
    // Has to come before the start, since the child inherits the environment as it is at that
    // moment.
    prepareBuilderEnvironment(config);
    if (source == fromDirectory) {
        // The image builder's arguments follow; for a DVD they name no image file and no
        // previous session (growisofs finds that itself).
        ImageBuilder(connection, channel, settings, slotIndex, jobStart).startMkisofs(run);
    } else {
        // startMkisofs does the logging, the output copy and the start itself, so these steps
        // belong to this branch only.
        run.logArgs();
        run.setLogFile(connection.nextProcessOutputFile().cStr());
        run.start(nullptr, false);
    }
    run.closeInput();

    Growisofs rules(in.rawDevice, capacity);
    GrowisofsEffects effects;
    bool stoppedWhileClosing = false;
    for (;;) {
        bool timedOut = false;
        // The limit is chosen anew for each line: as soon as a line makes the rules report
        // closing, the next wait uses the longer one, by default 300 instead of 120 seconds.
        const char* line =
            nextLine(run, rules.isClosing() ? closingTimeout.load() : readTimeout.load(), timedOut);
        if (timedOut) {
            run.terminate();
            // Closing can outlast any patience; the data is on the disc by then.
            stoppedWhileClosing = rules.isClosing();
            if (stoppedWhileClosing) break;
            throw new TimeOut("growisofs timeout");
        }
        if (line == nullptr) break;
        // Passed on before the rules see it, so the client also gets the line that ends the run.
        channel.statusLine("MKISOFS", line);
        // The object is reused for every line; without the reset, old hints would be sent again
        // and an old percentage would count as new.
        effects.clear();
        try {
            rules.handleLine(line, effects);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            // The child is stopped before the exception leaves, because write() may answer it with
            // a new run on the same device.
            run.terminate();
            throw guard.release();
        }
        // Only ever set, never cleared, so a reload seen in one run is still reported after a
        // retry.
        if (effects.reloadDone) trayReloaded = true;
        if (effects.fixating) slot.state = WriterSlot::stateFixating;
        // Zero is a real value, sent when closing begins; -1 means that the line said nothing
        // about progress.
        if (effects.percentDone >= 0) slot.percentDone = effects.percentDone;
        if (effects.mkisofsPercent && source == fromDisc) {
            writerSlot(copySourceSlot).percentDone = effects.percentDone;
        }
        for (const std::string& hint : effects.hints) channel.statusLine("HINT", hint);
        for (const auto& entry : effects.logs) theLog().print(entry.first, entry.second.c_str());
    }
    // Stored before checkResult can throw, so a run that ends with a bad status still leaves its
    // figures in the medium record. A time-out before closing or a fatal line skips this.
    medium.freeBlocks = rules.freeBlocks;
    medium.remainingBlocks = rules.remainingBlocks;
    // -1 means that no "extents written" line came; the record then keeps its earlier value.
    if (rules.extentsWrittenKB >= 0) medium.extentsWritten = rules.extentsWrittenKB;
    channel.statusLine("HINT", rules.capacityText());
    theLog().print(4, rules.blocksText().c_str());

    int result = run.getResult();
    if (result != 0) theLog().print(1, temp.append("result of growisofs = ").append(result));
    // The process was terminated here, so its result reflects that stop and says nothing about the
    // write.
    if (stoppedWhileClosing) return;
    // The dry-run condition must match the one that adds "-dry-run" to the arguments: a simulated
    // write may end with status 0 without any line proving a write.
    rules.checkResult(result, in.laserOff || !in.laserSetting);
}

// Runs dvd+rw-format to its end with the ordinary read time-out throughout. It uses the same slot
// fields as the write, and runOnce sets them back afterwards.
void GrowisofsRun::format(bool force) {
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    slot.jobStartTime = Clock::now();
    channel.statusLine("HINT", "dvd-format started");
    theLog().print(3, "ServerPro::run_DVDplusRW_format");

    Process run(toolPath(*settings, "dvd+rw-format"));
    run.setStopHarmsDisc();
    if (force) run.addArg("%s", "-force");
    if (slotIndex < 0 || slotIndex >= static_cast<int>(settings->writers.size()))
        throw new InternalError("Internal error: invalid writer %d", slotIndex);
    run.addArg("%s", settings->writers[slotIndex].rawDevice.cStr());
    run.logArgs();
    run.setLogFile(connection.nextProcessOutputFile().cStr());
    run.start(nullptr, false);
    run.closeInput();
    for (;;) {
        bool timedOut = false;
        const char* line = nextLine(run, readTimeout.load(), timedOut);
        if (timedOut) {
            run.terminate();
            throw new TimeOut("run_DVDplusRW_format timeout");
        }
        if (line == nullptr) break;
        channel.statusLine("MKISOFS", line);
        double percent = 0;
        if (dvdFormatPercent(line, percent)) {
            channel.statusLine("HINT", percentDoneText(percent));
            // The slot holds whole percents, cut off and not rounded: 12.7 becomes 12, while the
            // hint is made from the full value.
            slot.percentDone = static_cast<int>(percent);
        }
    }
    // The write that follows fails by itself when the medium is unusable.
    int result = run.getResult();
    if (result != 0) theLog().print(1, temp.append("result of dvd+rw-format = ").append(result));
}
