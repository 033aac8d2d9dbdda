// The "burnCopy" job: reserve a reading drive for the master and open its tray, reserve the
// writer, then per copy wait for a disc in the writer and copy the master onto it (cdrdao or
// cdrecord for a CD, growisofs for a DVD), verify when asked, record the job and eject; at the
// end eject the master and free both drives.
// Untrusted input: the tools' output lines (parsed by Cdrecord and Cdrdao, passed on as text) and
// the client's writer label (only compared). Failures throw Exception; the message reaches the
// client as a 401 line and as the ERR reply, and both drives are freed first.
#include "jobs/Copy.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "daemon/Log.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "jobs/Cdrdao.h"
#include "jobs/Cdrecord.h"
#include "jobs/CdrecordArgs.h"
#include "jobs/DVDplusRW.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/Process.h"
#include "jobs/Verify.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

// The longest silence of a copy: cdrecord and cdrdao report every megabyte, and fixating a CD
// takes minutes at most. A cancel of the client stops a copy at any time: the disc being
// written is spoilt then, but the client asked for it.
constexpr int copySilenceSeconds = 900;

// How a copying tool is read: the client's answers are asked for once a second until one comes.
struct CopyWatch {
    bool asking = true;
    time_t lastOutput = Clock::now();
};

// Whether the client asked to stop the copy; after its first answer it is not asked again (a
// "noop" or another command then waits for the command loop).
bool copyCancelled(Server& c, CopyWatch& watch) {
    if (!watch.asking || c.wasCancelled(0) == 0) return false;
    watch.asking = false;
    return c.stopRequested;
}

[[noreturn]] void stopCopy(Process& tool) {
    theLog().print(2, temp.append("cancelling ").append(tool.describe().c_str()));
    tool.terminate();
    throw new Cancelled("copy cancelled");
}

// The next line of a copying tool (named name in messages), or null at its end. A cancel of the
// client ends the tool ("copy cancelled"); a tool silent for copySilenceSeconds is ended
// (name + " timeout").
const char* nextCopyLine(Server& c, Process& tool, CopyWatch& watch, const char* name) {
    for (;;) {
        try {
            const char* line = tool.readLine(1);
            watch.lastOutput = Clock::now();
            if (copyCancelled(c, watch)) stopCopy(tool);
            return line;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!e->is(FailureKind::timeOut)) throw guard.release();
        }
        if (copyCancelled(c, watch)) stopCopy(tool);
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

int jobSpeed(Server& c) {
    return c.options.speed >= 1 ? c.options.speed : theConfig().getActiveInt("defaultSpeed");
}

// The master's drive while the copy runs: kept out of the calling thread's view, and brought
// back into it only for the tray runs on the master (SourceFocus).
void hideSlot(int index) {
    writerSlot(index).ownerThread = nullptr;
}

class SourceFocus {
public:
    SourceFocus(int source, int writer) : source(source), writer(writer) {
        if (writer >= 0) writerSlot(writer).ownerThread = nullptr;
        writerSlot(source).ownerThread = Thread::currentThread();
    }
    ~SourceFocus() {
        hideSlot(source);
        if (writer >= 0) writerSlot(writer).ownerThread = Thread::currentThread();
    }
    SourceFocus(const SourceFocus&) = delete;
    SourceFocus& operator=(const SourceFocus&) = delete;

private:
    int source, writer;
};

// The writer the client named, or -1.
int namedWriter(Server& c, WriterQueues& queues) {
    if (c.options.writer.length() == 0) return -1;
    for (int i = 0; i < queues.getNumOfQueues(); i++) {
        if (writerLabel(i).equals(c.options.writer)) return i;
    }
    return -1;
}

// The master goes into any drive that reads the medium, except the writer the client named:
// holding that one as the source would leave the writer's reservation waiting for itself.
void enterSourceQueues(Server& c, WriterQueues& queues, int entry) {
    const char* reads = c.options.medium.startsWith("DVD") ? "DVD" : "CD";
    queues.addToQueues(entry, reads, 0);
    int named = namedWriter(c, queues);
    if (named < 0) return;
    queues.writerQueue(named).remove(entry);
    if (queues.getRank(entry) == Queue::notQueued) {
        throw new Exception(temp.append("No ").append(reads).append(" reader available!"));
    }
}

struct WritersInUse {
    explicit WritersInUse(Server& connection) : connection(connection) {
        connection.writersInUse = 1;
    }
    ~WritersInUse() { connection.writersInUse = 0; }
    Server& connection;
};

void setCopySource(Server& c, int slot) {
    DVDplusRW* dvd = dynamic_cast<DVDplusRW*>(&c);
    if (dvd != nullptr) dvd->copySourceSlot = slot;
}

void blankTOCFirst(Server& c) {
    if (!c.options.blankTOC) return;
    c.message("HINT", "%s", "blanking TOC");
    try {
        c.run_cdrecordBlank("fast");
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // A write-once disc cannot be blanked; that is no reason to stop.
        if (callingThreadSlot().medium.erasable) throw guard.release();
    }
}

// One copy on the writer; returns the tool that made it.
const char* copyOnce(Server& c, int source, std::string& kind) {
    MediumRecord& medium = callingThreadSlot().medium;
    if (medium.mediumType.startsWith("DVD")) {
        blankTOCFirst(c);
        c.message("HINT", "%s", "cdrecord started");
        theLog().print(5, "Choosing command... growisofs");
        kind = "D";
        writerSlot(source).state = WriterSlot::stateReading;
        c.burnDVD(0);
        return "growisofs";
    }
    blankTOCFirst(c);
    c.message("HINT", "%s", "cdrecord started");
    writerSlot(source).state = WriterSlot::stateReading;
    const char* tool = "cdrecord";
    if (theConfig().getActiveBoolean("cdrdao")) {
        tool = "cdrdao";
        run_cdrdaoCopy(c, source);
    } else {
        run_cdrecordCopy(c, source);
    }
    if (c.options.verify && medium.firstTrackIsData) verify(c);
    return tool;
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
    }
    theLog().print(3, text);
}

void copyLoop(Server& c, int source) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(c.copiesLock);
            if (c.copiesLeft <= 0) return;
            c.copiesLeft--;
        }
        std::string kind = "C";
        c.waitForMedium();
        theLog().print(5, "Choosing command...");
        const char* tool = nullptr;
        try {
            stopIfClientLeft(c);
            tool = copyOnce(c, source, kind);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            c.writeJobRecord(kind.c_str(), e->text.cStr());
            theLog().error(temp.append(e->text));
            c.codeMessage(401, temp.append(e->text), 10);
            throw guard.release();
        }
        c.writeJobRecord(kind.c_str(), "OK");
        if (theConfig().getActiveBoolean("ejectOnDone")) ignoreErrors([&] { c.ejectMedium(); });
        reportCopy(c, tool);
    }
}

// After the copies, or after a failure: the writer's disc out when the user wants it so, the
// master out in any case (unless the job took it out already), both drives free.
void finishCopy(Server& c, int source, int writer, bool masterOut) {
    if (writer >= 0 && writerSlotOf(Thread::currentThread()) == writer) {
        ignoreErrors([&] {
            if (theConfig().getActiveBoolean("ejectOnDone") && c.noDisc(false) == 0) {
                c.ejectMedium();
            }
        });
        releaseWriterSlot(writer);
    }
    if (source >= 0 && writerSlot(source).owner.load() == &c) {
        if (!masterOut) {
            SourceFocus focus(source, -1);
            ignoreErrors([&] { c.ejectNow(); });
        }
        releaseWriterSlot(source);
    }
    setCopySource(c, -1);
}

void followSource(int source, int percent) {
    if (source >= 0) writerSlot(source).percentDone = percent;
}

}  // namespace

std::vector<std::string> cdrdaoCopyArgs(const std::string& cdrdaoArgs, int writerIndex,
                                        bool simulate, int speed, const std::string& sourceDevice,
                                        const std::string& writerDevice) {
    std::vector<std::string> args = {"copy", "-n"};
    std::string extra = cdrdaoArgs;
    size_t id = extra.find("${ID}");
    if (id != std::string::npos) extra.replace(id, 5, std::to_string(writerIndex));
    size_t at = 0;
    while (at < extra.size()) {
        size_t start = extra.find_first_not_of(" \t", at);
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

void runBurnCopyJob(Server& c) {
    WriterQueues* queues = theWriterQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    Config& config = theConfig();
    c.jobStartTime = Clock::now();
    {
        std::lock_guard<std::mutex> guard(c.copiesLock);
        c.copiesDone = 0;
        c.copiesLeft = c.options.copies > 0 ? c.options.copies : 1;
    }
    WritersInUse inUse(c);
    int sourceEntry = c.connectionId * 100 + 99;
    int writerEntry = c.connectionId * 100;
    int source = -1;
    int writer = -1;
    std::unique_ptr<Exception> kept;
    bool masterOut = false;
    try {
        enterSourceQueues(c, *queues, sourceEntry);
        source = c.reserveDevice(sourceEntry, true);
        writerSlot(source).jobStartTime = Clock::now();
        ignoreErrors([&] { c.ejectNow(); });
        hideSlot(source);
        setCopySource(c, source);
        enterWriterQueues(c, *queues, writerEntry);
        writer = c.reserveDevice(writerEntry, false);
        writerSlot(writer).jobStartTime = Clock::now();
        const WriterRecord& master = config.writers[source];
        c.message("INFO", "Please insert the master CD into the drive No. %d (%s)!", master.no,
                  master.inquiry.cStr());
        copyLoop(c, source);
        {
            SourceFocus focus(source, writer);
            ignoreErrors([&] { c.ejectNow(); });
        }
        masterOut = true;
        c.ok("%s", "cdrecord success");
    } catch (Exception* e) {
        kept.reset(e);
    }
    finishCopy(c, source, writer, masterOut);
    queues->remove(writerEntry);
    queues->remove(sourceEntry);
    if (kept) throw kept.release();
}

void run_cdrdaoCopy(Server& c, int source) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrdaoCopy");
    Config& config = theConfig();

    Cdrdao cdrdao(toolPath("cdrdao"), &slot.medium);
    bool simulate = c.options.laserOff || !config.laser;
    for (const std::string& arg : cdrdaoCopyArgs(
             config.getActiveValue("cdrdaoArgs").cStr(), slotIndex, simulate, jobSpeed(c),
             config.writers[source].device.cStr(), config.writers[slotIndex].device.cStr())) {
        cdrdao.addArg("%s", arg.c_str());
    }
    cdrdao.logArgs();
    cdrdao.setLogFile(c.nextProcessOutputFile().cStr());
    cdrdao.setStopHarmsDisc();
    cdrdao.start(nullptr, false);
    cdrdao.closeInput();
    ToolTail tail;
    CopyWatch watch;
    c.stopRequested = false;
    while (const char* line = nextCopyLine(c, cdrdao, watch, "cdrdao")) {
        c.message("CDRECORD", "%s", line);
        if (!cdrdao.isProgressSeen()) tail.add(line);
        if (!cdrdao.isProgressSeen()) continue;
        int written = cdrdao.getWrittenMB();
        int total = cdrdao.getTotalMB();
        c.message("HINT", "Track 01: %d of %d", written, total);
        int percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
        slot.percentDone = percent;
        slot.fifoFill = cdrdao.getBufferFill();
        followSource(source, percent);
    }
    int result = cdrdao.getResult();
    if (result == 0) return;
    const char* failed = cdrdao.getErrorText();
    if (failed != nullptr) throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(toolFailure("cdrdao failed", result, tail).c_str()));
}

void run_cdrecordCopy(Server& c, int source) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    theLog().print(4, "Server::run_cdrecordCopy");
    Config& config = theConfig();

    Cdrecord cdrecord(slotIndex, &medium);
    cdrecord.addArgs(config.getActiveValue("cdrecordArgs").cStr());
    if (config.getActiveBoolean("useBurnFree") && slot.burnFree.load() != 0) {
        cdrecord.addArg("%s", "driveropts=burnfree");
    }
    if (c.options.laserOff || !config.laser) cdrecord.addArg("%s", "-dummy");
    int gracetime = 0;
    if (gracetimeChanged(gracetime)) cdrecord.addArg("gracetime=%d", gracetime);
    if (!c.options.closeCD) cdrecord.addArg("%s", "-multi");
    cdrecord.addArg("speed=%d", jobSpeed(c));
    cdrecord.addArg("%s", "-v");
    cdrecord.addArg("%s", "-isosize");
    cdrecord.addArg("%s", config.writers[source].rawDevice.cStr());
    cdrecord.logArgs();
    cdrecord.setLogFile(c.nextProcessOutputFile().cStr());
    cdrecord.setStopHarmsDisc();
    cdrecord.start(nullptr, false);
    cdrecord.closeInput();
    bool trackWritten = false;
    ToolTail tail;
    CopyWatch watch;
    c.stopRequested = false;
    while (const char* line = nextCopyLine(c, cdrecord, watch, "cdrecord")) {
        c.message("CDRECORD", "%s", line);
        noteEvidence(cdrecord, line, trackWritten, tail);
        if (cdrecord.getLineKind() == Cdrecord::blocksLine) {
            bool blank = medium.blankState == 1 ||
                         (medium.blankState == -1 && medium.freeBlocks == medium.totalBlocks);
            CapacityKB kb = capacityKB(medium.totalBlocks, medium.freeBlocks,
                                       medium.remainingBlocks, blank, medium.sectorSize);
            c.message("HINT", "capacity %lld %lld %lld", kb.total, kb.free, kb.usable);
        } else if (cdrecord.getLineKind() == Cdrecord::progressLine) {
            int written = cdrecord.getWrittenMB();
            int total = cdrecord.getTotalMB();
            c.message("HINT", "Track 01: %d of %d", written, total);
            int percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
            slot.percentDone = percent;
            followSource(source, percent);
            slot.fifoFill = cdrecord.getFifoFill();
        } else if (std::strncmp(line, "Fixating...", 11) == 0) {
            slot.fifoFill = 100;
            slot.percentDone = 0;
            slot.state = WriterSlot::stateFixating;
        }
    }
    int result = cdrecord.getResult();
    if (result == 0 && (trackWritten || cdrecord.isFixating())) {
        if (medium.singleSession) c.message("HINT", "%s", "CD was closed");
        return;
    }
    const char* failed = cdrecord.getFirstFailedText();
    if (failed != nullptr && failed[0] != '\0') throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(cdrecordFailure(result, tail).c_str()));
}
