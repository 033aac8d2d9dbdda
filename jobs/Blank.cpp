// The "blank" job: wait for and reserve a writer, wait for its disc, blank it in the mode the
// command line names, read the table of contents again and free the writer. The CD blanking
// itself (cdrecord blank=...) with its estimated progress; DVD media are blanked by the DVD
// class, which hands CD media back to Server::run_cdrecordBlank.
// Untrusted input: the "blank" command line (only searched for the mode words) and cdrecord's
// output lines (parsed by Cdrecord, passed on as text). Failures throw Exception: the first
// failed command's text, "unknown cdrecord error", the wait and medium errors; the writer is
// always freed before the error passes on.
#include "jobs/Blank.h"

#include <cstring>
#include <memory>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "daemon/Log.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "jobs/Cdrecord.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

constexpr int unknownSizeSeconds = 4800;

// The writer prefix of the client's lines is only right while the job runs.
struct WritersInUse {
    explicit WritersInUse(Server& connection) : connection(connection) {
        connection.writersInUse = 1;
    }
    ~WritersInUse() { connection.writersInUse = 0; }
    Server& connection;
};

void blankReservedWriter(Server& c, const char* mode) {
    c.waitForMedium();
    c.readATIP();
    // Blanking is also the cure for a disc whose table cannot be read.
    ignoreErrors([&] { c.readTOC(); });
    stopIfClientLeft(c);
    c.message("HINT", "%s", "cdrecord started");
    c.run_cdrecordBlank(mode);
    callingThreadSlot().percentDone = 100;
    ignoreErrors([&] { c.readTOC(); });
    if (theConfig().getActiveBoolean("ejectOnDone")) ignoreErrors([&] { c.ejectMedium(); });
    theLog().print(3, "cdrecord success");
    c.ok("%s", "cdrecord success");
}

// After a failure: a disc still in the writer comes out when the user wants it so.
void ejectAfterFailure(Server& c) {
    ignoreErrors([&] {
        if (theConfig().getActiveBoolean("ejectOnDone") && c.noDisc(false) == 0) c.ejectMedium();
    });
}

}  // namespace

long long blankSilenceLimitSeconds(int estimateSeconds) {
    return 2LL * (estimateSeconds > 0 ? estimateSeconds : 0) + 600;
}

int blankEstimateSeconds(const char* mode, int writeSpeed, int totalBlocks) {
    int speed = writeSpeed > 0 ? writeSpeed : 1;
    int estimate;
    if (mode != nullptr && std::strstr(mode, "fast") != nullptr) {
        estimate = 240 / speed + 9;
    } else if (totalBlocks > 0) {
        estimate = totalBlocks / 75 / speed + 9;
    } else {
        estimate = unknownSizeSeconds;
    }
    return estimate * 12 / 10;
}

double blankPercent(long long elapsedSeconds, int estimateSeconds) {
    if (estimateSeconds < 1) estimateSeconds = 1;
    double percent = static_cast<double>(elapsedSeconds) * 100.0 / estimateSeconds;
    return percent >= 100.0 ? 99.0 : percent;
}

void runBlankJob(Server& connection, const char* commandLine) {
    WriterQueues* queues = theWriterQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    const char* mode = blankModeOf(commandLine);
    int entry = connection.connectionId * 100;
    enterWriterQueues(connection, *queues, entry);
    WritersInUse inUse(connection);
    std::unique_ptr<Exception> kept;
    int slotIndex = -1;
    try {
        slotIndex = connection.reserveDevice(entry, false);
        writerSlot(slotIndex).jobStartTime = Clock::now();
        blankReservedWriter(connection, mode);
    } catch (Exception* e) {
        kept.reset(e);
        if (slotIndex >= 0) ejectAfterFailure(connection);
    }
    if (slotIndex >= 0 && writerSlotOf(Thread::currentThread()) == slotIndex) {
        releaseWriterSlot(slotIndex);
    }
    queues->remove(entry);
    if (kept) throw kept.release();
}

void Server::run_cdrecordBlank(const char* mode) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateBlanking;
    theLog().print(4, "Server::run_cdrecordBlank");
    Config& config = theConfig();

    Cdrecord cdrecord(slotIndex, &medium);
    cdrecord.addArg("blank=%s", mode);
    int gracetime = 0;
    if (gracetimeChanged(gracetime)) cdrecord.addArg("gracetime=%d", gracetime);
    cdrecord.addArg("speed=%d",
                    options.speed >= 1 ? options.speed : config.getActiveInt("defaultSpeed"));
    cdrecord.addArg("%s", "-v");
    cdrecord.logArgs();
    cdrecord.setLogFile(nextProcessOutputFile().cStr());
    cdrecord.setStopHarmsDisc();
    cdrecord.start(nullptr, false);
    cdrecord.closeInput();

    time_t started = Clock::now();
    time_t lastLine = started;  // cdrecord's last word, for its silence limit
    bool blanked = false;       // cdrecord's "Blanking time:" line, printed when the blank is done
    ToolTail tail;
    for (;;) {
        const char* line = nullptr;
        try {
            line = cdrecord.readLine(1);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!e->is(FailureKind::timeOut)) throw guard.release();
            // A second without output: the estimated progress, unless the drive has hung.
            int estimate = blankEstimateSeconds(mode, medium.writeSpeed, medium.totalBlocks);
            if (Clock::now() - lastLine > blankSilenceLimitSeconds(estimate)) {
                cdrecord.terminate();
                throw new TimeOut("cdrecord timeout");
            }
            double percent = blankPercent(Clock::now() - started, estimate);
            message("HINT", "%s %f", "percentDone", percent);
            slot.percentDone = static_cast<int>(percent);
            continue;
        }
        if (line == nullptr) break;
        lastLine = Clock::now();
        message("CDRECORD", "%s", line);
        if (std::strncmp(line, "Blanking time:", 14) == 0) blanked = true;
        tail.add(line);
    }
    int result = cdrecord.getResult();
    if (result == 0 && blanked) {
        message("HINT", "%s %d", "percentDone", 100);
        slot.percentDone = 100;
        medium.blankState = 1;
        return;
    }
    const char* failed = cdrecord.getFirstFailedText();
    if (failed != nullptr && failed[0] != '\0') throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(cdrecordFailure(result, tail).c_str()));
}
