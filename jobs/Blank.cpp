// The "blank" job (BlankJob): wait for and reserve a writer, wait for its disc, blank it in the
// mode the command line names, read the table of contents again and free the writer. The CD
// blanking itself (CdBlanking: cdrecord blank=...) with its estimated progress; DVD media go to
// DvdBlanking (jobs/DvdBlanking.cpp).
// Untrusted input: the "blank" command line (only searched for the mode words) and cdrecord's
// output lines (parsed by Cdrecord, passed on as text). Failures throw Exception: the first
// failed command's text, "unknown cdrecord error", the wait and medium errors; the writer is
// always freed before the error passes on.
#include "jobs/Blank.h"

#include <cstring>
#include <memory>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/Cdrecord.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/MediumChecks.h"
#include "jobs/WriterHold.h"
#include "jobs/WriterTray.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

constexpr int unknownSizeSeconds = 4800;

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

BlankJob::BlankJob(Server& connection, JobChannel& client, const char* commandLine,
                   ConfigSnapshotPtr settings)
    : connection(connection),
      client(client),
      settings(std::move(settings)),
      mode(blankModeOf(commandLine)) {}

void BlankJob::run() {
    WriterQueues* queues = connection.context.writerQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    int entry = connection.connectionId * 100;
    enterWriterQueues(connection, *queues, entry);
    OneWriterInUse inUse(connection);
    WriterHold writer(connection, client, settings, *queues, entry);
    try {
        writer.reserve(false);
        blankReservedWriter(writer.slotIndex());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (writer.isReserved()) ejectLeftDisc(connection, client, writer.slotIndex(), settings);
        throw guard.release();
    }
}

void BlankJob::blankReservedWriter(int slotIndex) {
    MediumChecks medium(connection, client, slotIndex, settings);
    medium.waitForMedium();
    medium.readATIP();
    // Blanking is also the cure for a disc whose table cannot be read.
    ignoreErrors([&] { medium.readTOC(); });
    stopIfClientLeft(connection);
    client.statusLine("HINT", "cdrecord started");
    run_cdrecordBlank(connection, client, slotIndex, settings, mode);
    writerSlot(slotIndex).percentDone = 100;
    ignoreErrors([&] { medium.readTOC(); });
    if (settings->flag("ejectOnDone")) {
        ignoreErrors([&] { WriterTray(slotIndex, settings).ejectMedium(); });
    }
    theLog().print(3, "cdrecord success");
    client.ok("cdrecord success");
}

void runBlankJob(Server& connection, const char* commandLine, ConfigSnapshotPtr settings) {
    ConnectionChannel client(connection);
    BlankJob(connection, client, commandLine, std::move(settings)).run();
}

void run_cdrecordBlank(Server& connection, JobChannel& client, int slotIndex,
                       const ConfigSnapshotPtr& settings, const char* mode) {
    const ConnectionOptions& options = connection.options;
    std::string outputFile = connection.nextProcessOutputFile().cStr();
    if (options.medium.equals("DVD-RW") || options.medium.equals("DVD+RW")) {
        DvdBlanking(client, slotIndex, mode, options, outputFile, settings).run();
    } else {
        CdBlanking(client, slotIndex, mode, options.speed, outputFile, settings).run();
    }
}

CdBlanking::CdBlanking(JobChannel& client, int slotIndex, const char* mode, int speed,
                       std::string outputFile, ConfigSnapshotPtr settings)
    : client(client),
      slotIndex(slotIndex),
      slot(writerSlot(slotIndex)),
      mode(mode),
      speed(speed),
      outputFile(std::move(outputFile)),
      settings(std::move(settings)) {}

void CdBlanking::run() {
    MediumRecord& medium = slot.medium;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateBlanking;
    theLog().print(4, "Server::run_cdrecordBlank");

    Cdrecord cdrecord(*settings, slotIndex, &medium);
    cdrecord.addArg("blank=%s", mode);
    int gracetime = 0;
    if (gracetimeChanged(*settings, gracetime)) cdrecord.addArg("gracetime=%d", gracetime);
    cdrecord.addArg("speed=%d", speed >= 1 ? speed : settings->number("defaultSpeed"));
    cdrecord.addArg("%s", "-v");
    cdrecord.logArgs();
    cdrecord.setLogFile(outputFile.c_str());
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
            showEstimate(cdrecord, started, lastLine);
            continue;
        }
        if (line == nullptr) break;
        lastLine = Clock::now();
        client.statusLine("CDRECORD", line);
        if (std::strncmp(line, "Blanking time:", 14) == 0) blanked = true;
        tail.add(line);
    }
    int result = cdrecord.getResult();
    if (result == 0 && blanked) {
        client.statusLine("HINT", percentDoneText(100));
        slot.percentDone = 100;
        medium.blankState = 1;
        return;
    }
    const char* failed = cdrecord.getFirstFailedText();
    if (failed != nullptr && failed[0] != '\0') throw new ToolFailure(temp.append(failed));
    throw new ToolFailure(temp.append(cdrecordFailure(result, tail).c_str()));
}

void CdBlanking::showEstimate(Cdrecord& cdrecord, long long started, long long lastLine) {
    const MediumRecord& medium = slot.medium;
    int estimate = blankEstimateSeconds(mode, medium.writeSpeed, medium.totalBlocks);
    if (Clock::now() - lastLine > blankSilenceLimitSeconds(estimate)) {
        cdrecord.terminate();
        throw new TimeOut("cdrecord timeout");
    }
    double percent = blankPercent(Clock::now() - started, estimate);
    client.statusLine("HINT", percentDoneText(percent));
    slot.percentDone = static_cast<int>(percent);
}
