// The "burnCopy" job (CopyJob): reserve a reading drive for the master and open its tray, reserve
// the writer, then per copy wait for a disc in the writer and copy the master onto it (cdrdao or
// cdrecord for a CD, growisofs for a DVD), verify when asked, record the job and eject; at the end
// eject the master and free both drives.
// Untrusted input: the tools' output lines (parsed by Cdrecord and Cdrdao, passed on as text) and
// the client's writer label (only compared). Failures throw Exception; the message reaches the
// client as a 401 line and as the ERR reply, and both drives are freed first.
#include "jobs/Copy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "jobs/Blank.h"
#include "jobs/Cdrdao.h"
#include "jobs/Cdrecord.h"
#include "jobs/CdrecordArgs.h"
#include "jobs/GrowisofsRun.h"
#include "jobs/JobRecord.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/MediumChecks.h"
#include "jobs/Verify.h"
#include "jobs/WriterHold.h"
#include "jobs/WriterTray.h"
#include "protocol/Commands.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

// The longest silence of a copy: cdrecord and cdrdao report every megabyte, and fixating a CD
// takes minutes at most. A cancel of the client stops a copy at any time: the disc being
// written is spoilt then, but the client asked for it.
constexpr int copySilenceSeconds = 900;

// Both CD tools report through this form, for example "Track 01: 120 of 700". The track number is
// fixed text, since only the megabytes vary.
std::string trackProgressText(int writtenMB, int totalMB) {
    return "Track 01: " + std::to_string(writtenMB) + " of " + std::to_string(totalMB);
}

std::string capacityText(const CapacityKB& kb) {
    return "capacity " + std::to_string(kb.total) + " " + std::to_string(kb.free) + " " +
           std::to_string(kb.usable);
}

// Ends the tool before throwing, so no process is left writing while the job unwinds. It never
// returns, which lets nextLine call it without handling a result.
[[noreturn]] void stopCopy(Process& tool) {
    theLog().print(2, temp.append("cancelling ").append(tool.describe().c_str()));
    tool.terminate();
    throw new Cancelled("copy cancelled");
}

// The master's drive while the copy runs: kept out of the calling thread's view (the tray runs
// on it name it explicitly).
void hideSlot(int index) {
    // The slot's owner field stays as it is. finish relies on that to recognise the source slot,
    // as a lookup by thread no longer leads to it.
    writerSlot(index).ownerThread = nullptr;
}

// The writer the client named, or -1.
int namedWriter(Server& c, WriterQueues& queues, const ConfigSnapshot& settings) {
    if (c.options.writer.length() == 0) return -1;
    // The index is used for the configured writers as well as for the queues, so the shorter of
    // the two bounds the search.
    int count = std::min(queues.getNumOfQueues(), static_cast<int>(settings.writers.size()));
    for (int i = 0; i < count; i++) {
        // The first match wins when two writers carry the same label.
        if (writerLabel(settings.writers[i]).equals(c.options.writer)) return i;
    }
    // A label that matches no writer gives the same answer as no label, so enterSourceQueues then
    // leaves the master's entry in every queue it was given.
    return -1;
}

}  // namespace

// The client's answers are asked for once a second until one comes.
struct CopyJob::Watch {
    bool asking = true;
    // Counting starts when the watch is made, just after the tool's start, so a tool that prints
    // nothing at all also runs into the silence limit.
    time_t lastOutput = Clock::now();
};

std::vector<std::string> cdrdaoCopyArgs(const std::string& cdrdaoArgs, int writerIndex,
                                        bool simulate, int speed, const std::string& sourceDevice,
                                        const std::string& writerDevice) {
    std::vector<std::string> args = {"copy", "-n"};
    std::string extra = cdrdaoArgs;
    size_t id = extra.find("${ID}");
    // The number goes in before the text is split, so it stays part of the word around it: with
    // writerIndex 2, "x${ID}y" becomes the single argument "x2y". The 5 is the length of "${ID}".
    if (id != std::string::npos) extra.replace(id, 5, std::to_string(writerIndex));
    size_t at = 0;
    // Splits at blanks and tabs, with no quoting, so a value containing a blank becomes two
    // arguments. For "  -a  b" the first round finds start 2 and end 4 and takes "-a"; the second
    // finds start 6 and no further blank, so end becomes 7 and "b" is taken.
    while (at < extra.size()) {
        size_t start = extra.find_first_not_of(" \t", at);
        // Only trailing blanks are left; without this an empty argument or a bad position would
        // follow.
        if (start == std::string::npos) break;
        size_t end = extra.find_first_of(" \t", start);
        if (end == std::string::npos) end = extra.size();
        args.push_back(extra.substr(start, end - start));
        at = end;
    }
    if (simulate) args.push_back("--simulate");
    args.push_back("--speed");
    args.push_back(std::to_string(speed));
    args.push_back("-v");
    args.push_back("2");
    args.push_back("--source-device");
    args.push_back(sourceDevice);
    args.push_back("--device");
    args.push_back(writerDevice);
    return args;
}

CopyJob::CopyJob(Server& connection, JobChannel& client, ConfigSnapshotPtr settings)
    : connection(connection), client(client), settings(std::move(settings)) {}

// Exceptions are thrown as pointers here. A failure is kept until the drives and queue entries are
// given back, then thrown on, so success and failure share one clean-up path.
void CopyJob::run() {
    WriterQueues* queues = connection.context.writerQueues();
    // Nothing is reserved or queued yet, so this may leave without the clean-up below.
    if (queues == nullptr) throw new Exception("No writer available!");
    startTime = Clock::now();
    copiesDone = 0;
    // A count of zero or less still means one copy.
    copiesLeft = connection.options.copies > 0 ? connection.options.copies : 1;
    OneWriterInUse inUse(connection);
    // One connection needs two separate queue entries. Connection 7 uses 799 for the master's
    // drive and 700 for the writer, so removing one leaves the other in place.
    int sourceEntry = connection.connectionId * 100 + 99;
    int writerEntry = connection.connectionId * 100;
    std::unique_ptr<Exception> kept;
    try {
        reserveDrives(*queues, sourceEntry, writerEntry);
        const WriterRecord& master = settings->writers[source];
        client.statusLine("INFO", "Please insert the master CD into the drive No. " +
                                      std::to_string(master.no) + " (" + master.inquiry.cStr() +
                                      ")!");
        copyLoop();
        ignoreErrors([&] { WriterTray(source, settings).ejectNow(); });
        // Set even when the eject failed, since its error is ignored; finish then does not try the
        // master's tray a second time.
        masterOut = true;
        client.ok("cdrecord success");
    } catch (Exception* e) {
        kept.reset(e);
    }
    // Runs before the entries are removed, and must cope with a job that failed at any point:
    // source and writer are still -1 when their reservation did not succeed.
    finish();
    queues->remove(writerEntry);
    queues->remove(sourceEntry);
    // Ownership of the exception passes to whoever catches it.
    if (kept) throw kept.release();
}

// The master's drive first (its tray opened for the master, then hidden from the calling
// thread), then the writer.
void CopyJob::reserveDrives(WriterQueues& queues, int sourceEntry, int writerEntry) {
    enterSourceQueues(queues, sourceEntry);
    // The assignment happens only when the reservation returns, so after a failure here source
    // stays -1 and finish skips it.
    source = reserveDevice(connection, client, *settings, sourceEntry, true);
    writerSlot(source).jobStartTime = Clock::now();
    ignoreErrors([&] { WriterTray(source, settings).ejectNow(); });
    // Must come before the writer is reserved: from then on the thread's own slot has to mean the
    // writer, although this thread holds two.
    hideSlot(source);
    enterWriterQueues(connection, queues, writerEntry);
    writer = reserveDevice(connection, client, *settings, writerEntry, false);
    writerSlot(writer).jobStartTime = Clock::now();
}

// The master goes into any drive that reads the medium, except the writer the client named:
// holding that one as the source would leave the writer's reservation waiting for itself.
void CopyJob::enterSourceQueues(WriterQueues& queues, int entry) {
    // Anything that does not start with "DVD", including an empty medium, asks for a CD reader.
    const char* reads = connection.options.medium.startsWith("DVD") ? "DVD" : "CD";
    queues.addToQueues(entry, reads, 0);
    int named = namedWriter(connection, queues, *settings);
    if (named < 0) return;
    queues.writerQueue(named).remove(entry);
    // The named writer may have been the only drive able to read the medium. The entry is then in
    // no queue, and waiting for a drive would never end, so the job fails at once.
    if (queues.getRank(entry) == Queue::notQueued) {
        throw new Exception(temp.append("No ").append(reads).append(" reader available!"));
    }
}

void CopyJob::copyLoop() {
    while (copiesLeft > 0) {
        // Counted down before the wait for a disc, so that during the copy the field holds just
        // the copies still to be started.
        copiesLeft--;
        // The default for the job record; copyOnce changes it to "D" when the disc in the writer
        // is a DVD.
        std::string kind = "C";
        // Stands outside the try block, so a failure while waiting for a disc goes straight to run
        // and leaves no job record from this loop.
        MediumChecks(connection, client, writer, settings).waitForMedium();
        theLog().print(5, "Choosing command...");
        const char* tool = nullptr;
        JobRecord record(connection, writer, settings, startTime);
        try {
            stopIfClientLeft(connection);
            tool = copyOnce(kind);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            record.writeJobRecord(kind.c_str(), e->text.cStr());
            theLog().error(temp.append(e->text));
            client.codeLine(401, e->text.cStr(), 10);
            // One failed copy ends the whole job; the remaining copies are not attempted.
            throw guard.release();
        }
        record.writeJobRecord(kind.c_str(), "OK");
        if (settings->flag("ejectOnDone")) {
            // The copy is already recorded as "OK", so a tray that fails to open does not turn it
            // into a failure.
            ignoreErrors([&] { WriterTray(writer, settings).ejectMedium(); });
        }
        reportCopy(tool);
    }
}

const char* CopyJob::copyOnce(std::string& kind) {
    // A reference into the writer's slot, not a copy: what the tools and checks note about the
    // disc during the run is seen by the later tests here.
    MediumRecord& medium = writerSlot(writer).medium;
    // The disc found in the writer decides the tool, not the medium the client asked for.
    if (medium.mediumType.startsWith("DVD")) {
        blankTOCFirst();
        client.statusLine("HINT", "cdrecord started");
        theLog().print(5, "Choosing command... growisofs");
        kind = "D";
        writerSlot(source).state = WriterSlot::stateReading;
        GrowisofsRun(connection, client, writer, connection.options, settings, source)
            .write(GrowisofsRun::fromDisc);
        return "growisofs";
    }
    blankTOCFirst();
    client.statusLine("HINT", "cdrecord started");
    writerSlot(source).state = WriterSlot::stateReading;
    const char* tool = "cdrecord";
    if (settings->flag("cdrdao")) {
        tool = "cdrdao";
        run_cdrdaoCopy();
    } else {
        run_cdrecordCopy();
    }
    // Read after the copy. A disc whose first track is not data, such as an audio CD, is not
    // verified even when the client asked for it.
    if (connection.options.verify && medium.firstTrackIsData)
        VerifyJob(connection, client, writer, settings).run();
    return tool;
}

void CopyJob::blankTOCFirst() {
    if (!connection.options.blankTOC) return;
    client.statusLine("HINT", "blanking TOC");
    try {
        // The failure is judged by the medium's erasable mark: for a rewritable disc it is thrown
        // on and the copy fails, otherwise it is dropped and the copy goes ahead.
        run_cdrecordBlank(connection, client, writer, settings, "fast");
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // A write-once disc cannot be blanked; that is no reason to stop.
        if (writerSlot(writer).medium.erasable) throw guard.release();
    }
}

void CopyJob::reportCopy(const char* tool) {
    String text(tool);
    text.append(" success");
    // The number is raised and shown only for a job of two or more copies, giving "cdrecord
    // success (copy 1)", then "(copy 2)"; a single copy has no suffix.
    if (connection.options.copies >= 2) text.append(" (copy ").append(++copiesDone).append(")");
    theLog().print(3, text);
}

void CopyJob::finish() {
    // The writer is touched only while this thread still holds it. The disc is taken out before
    // the release, because afterwards another job may have the drive.
    if (writer >= 0 && writerSlotOf(Thread::currentThread()) == writer) {
        ejectLeftDisc(connection, client, writer, settings);
        releaseWriterSlot(writer);
    }
    // The source slot is hidden from the thread, so it is recognised by its owning connection
    // instead.
    if (source >= 0 && writerSlot(source).owner.load() == &connection) {
        if (!masterOut) ignoreErrors([&] { WriterTray(source, settings).ejectNow(); });
        releaseWriterSlot(source);
    }
}

int CopyJob::speed() const {
    int asked = connection.options.speed;
    return asked >= 1 ? asked : settings->number("defaultSpeed");
}

bool CopyJob::stopAsked(Watch& watch) {
    // No answer yet leaves asking set, so the next call looks again. Any answer clears it, and
    // later calls return false without touching the client; a stop is thus reported once at most.
    if (!watch.asking || !client.cancelled(0)) return false;
    watch.asking = false;
    // Only the exact line "cancel" stops a copy (see the connection's wait-time answers).
    return connection.stopRequested;
}

const char* CopyJob::nextLine(Process& tool, Watch& watch, const char* name) {
    for (;;) {
        try {
            // A silent second arrives as a timeOut exception, not as a null line. That gives the
            // loop its regular chance to look for a cancel and to measure the silence.
            const char* line = tool.readLine(1);
            watch.lastOutput = Clock::now();
            // Also checked after a line, since a tool that prints steadily never reaches the check
            // below.
            if (stopAsked(watch)) stopCopy(tool);
            return line;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            // Only a timeout keeps the loop going; other failures reach the caller unchanged.
            if (!e->is(FailureKind::timeOut)) throw guard.release();
        }
        if (stopAsked(watch)) stopCopy(tool);
        // Measured from the last line, not from the start, so a long copy that keeps reporting is
        // not stopped. With the last line at second 1000, the tool is ended at the first timeout
        // from second 1900 on.
        if (Clock::now() - watch.lastOutput >= copySilenceSeconds) {
            theLog().print(1, temp.append(name)
                                  .append(": no output for ")
                                  .append(copySilenceSeconds)
                                  .append(" s, stopped"));
            tool.terminate();
            throw new TimeOut(temp.append(name).append(" timeout"));
        }
    }
}

void CopyJob::followSource(int percent) {
    if (source >= 0) writerSlot(source).percentDone = percent;
}

void CopyJob::run_cdrdaoCopy() {
    int slotIndex = writer;
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrdaoCopy");
    const ConfigSnapshot& config = *settings;

    Cdrdao cdrdao(toolPath(config, "cdrdao"), &slot.medium);
    // Either side can demand a trial run: the client's laserOff or a configuration with the laser
    // switched off.
    bool simulate = connection.options.laserOff || !config.laser;
    for (const std::string& arg : cdrdaoCopyArgs(
             config.text("cdrdaoArgs").c_str(), slotIndex, simulate, speed(),
             config.writers[source].device.cStr(), config.writers[slotIndex].device.cStr())) {
        // Passed through "%s" so that a percent sign in an argument or a device name is not taken
        // as a format.
        cdrdao.addArg("%s", arg.c_str());
    }
    cdrdao.logArgs();
    cdrdao.setLogFile(connection.nextProcessOutputFile().cStr());
    cdrdao.setStopHarmsDisc();
    cdrdao.start(nullptr, false);
    // The tool gets no input from this job, so a prompt of its own meets the end of input instead
    // of waiting.
    cdrdao.closeInput();
    ToolTail tail;
    Watch watch;
    // Cleared before the first line is read, so that a cancel left from an earlier step does not
    // stop this copy.
    connection.stopRequested = false;
    while (const char* line = nextLine(cdrdao, watch, "cdrdao")) {
        client.statusLine("CDRECORD", line);
        // Progress lines are kept out of the tail, so the failure text shows the last lines that
        // say something about the cause.
        if (!cdrdao.isProgressSeen()) tail.add(line);
        if (!cdrdao.isProgressSeen()) continue;
        int written = cdrdao.getWrittenMB();
        int total = cdrdao.getTotalMB();
        client.statusLine("HINT", trackProgressText(written, total));
        // A total of 0 counts as 100 percent and avoids a division by zero. The product is
        // computed in long long and the result rounded down: 351 of 700 MB gives 50.
        int percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
        slot.percentDone = percent;
        slot.fifoFill = cdrdao.getBufferFill();
        followSource(percent);
    }
    int result = cdrdao.getResult();
    if (result == 0) return;
    // The tool's own error text is preferred; the exit result with the last lines serves when it
    // named none.
    const char* failed = cdrdao.getErrorText();
    if (failed != nullptr) throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(toolFailure("cdrdao failed", result, tail).c_str()));
}

void CopyJob::run_cdrecordCopy() {
    int slotIndex = writer;
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrecordCopy");
    const ConfigSnapshot& config = *settings;

    Cdrecord cdrecord(config, slotIndex, &medium);
    cdrecord.addArgs(config.text("cdrecordArgs").c_str());
    // Needs both the configuration's consent and a nonzero burnFree mark on the writer's slot.
    if (config.flag("useBurnFree") && slot.burnFree.load() != 0) {
        cdrecord.addArg("%s", "driveropts=burnfree");
    }
    if (connection.options.laserOff || !config.laser) cdrecord.addArg("%s", "-dummy");
    int gracetime = 0;
    if (gracetimeChanged(*settings, gracetime)) cdrecord.addArg("gracetime=%d", gracetime);
    if (!connection.options.closeCD) cdrecord.addArg("%s", "-multi");
    cdrecord.addArg("speed=%d", speed());
    cdrecord.addArg("%s", "-v");
    cdrecord.addArg("%s", "-isosize");
    // Comes last because cdrecord applies track options such as "-isosize" to the tracks named
    // after them.
    cdrecord.addArg("%s", config.writers[source].rawDevice.cStr());
    cdrecord.logArgs();
    cdrecord.setLogFile(connection.nextProcessOutputFile().cStr());
    cdrecord.setStopHarmsDisc();
    cdrecord.start(nullptr, false);
    cdrecord.closeInput();
    bool trackWritten = false;
    ToolTail tail;
    Watch watch;
    connection.stopRequested = false;
    while (const char* line = nextLine(cdrecord, watch, "cdrecord")) {
        client.statusLine("CDRECORD", line);
        // Collects what is judged after the loop: whether a track was written, and the last lines
        // for a failure text.
        noteEvidence(cdrecord, line, trackWritten, tail);
        if (cdrecord.getLineKind() == Cdrecord::blocksLine) {
            // A blankState of 1 settles it. With -1 the sizes decide: the disc counts as blank
            // when all its blocks are free, for example 359849 free of 359849. Other values mean
            // not blank.
            bool blank = medium.blankState == 1 ||
                         (medium.blankState == -1 && medium.freeBlocks == medium.totalBlocks);
            CapacityKB kb = capacityKB(medium.totalBlocks, medium.freeBlocks,
                                       medium.remainingBlocks, blank, medium.sectorSize);
            client.statusLine("HINT", capacityText(kb));
        } else if (cdrecord.getLineKind() == Cdrecord::progressLine) {
            int written = cdrecord.getWrittenMB();
            int total = cdrecord.getTotalMB();
            client.statusLine("HINT", trackProgressText(written, total));
            int percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
            slot.percentDone = percent;
            followSource(percent);
            slot.fifoFill = cdrecord.getFifoFill();
        } else if (std::strncmp(line, "Fixating...", 11) == 0) {
            // No more data flows while fixating, so the FIFO is shown full and the writer's
            // percentage starts again from 0. The source drive keeps its last percentage.
            slot.fifoFill = 100;
            slot.percentDone = 0;
            slot.state = WriterSlot::stateFixating;
        }
    }
    int result = cdrecord.getResult();
    // An exit result of 0 is not enough: the output must also have shown a written track or the
    // fixation, otherwise the run is reported as a failure.
    if (result == 0 && (trackWritten || cdrecord.isFixating())) {
        if (medium.singleSession) client.statusLine("HINT", "CD was closed");
        return;
    }
    const char* failed = cdrecord.getFirstFailedText();
    // An empty text counts as none, so the client does not get a failure without words.
    if (failed != nullptr && failed[0] != '\0') throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(cdrecordFailure(result, tail).c_str()));
}

void runBurnCopyJob(Server& connection, ConfigSnapshotPtr settings) {
    ConnectionChannel client(connection);
    // Channel and job live for this call only; run returns or throws before either is destroyed,
    // which keeps the job's references to them valid.
    CopyJob(connection, client, std::move(settings)).run();
}
