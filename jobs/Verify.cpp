// The verification (VerifyJob) after a write or a copy: the reload of the disc (the drive must
// forget what it cached while writing), a test read with readcd, and the verify program's
// comparison of the disc with the session, with its progress and its error lines; a client's
// "cancel" stops the program even though it runs with other rights (SIGTERM, then its cancel file).
// Untrusted input: the verify program's and readcd's output lines (scanned for numbers, passed
// on as text, never used as a format) and the client's answers during the run. Failures throw
// Exception: "<n> verify errors", the program's message, "readcd failed", "readcd timeout".
#include "jobs/Verify.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/CdrecordArgs.h"
#include "jobs/JobSupport.h"
#include "jobs/ToolEvidence.h"
#include "jobs/WriterTray.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

constexpr int readcdTimeoutSeconds = 120;
// The verify program reports every megabyte it compared; minutes of silence mean it hangs.
constexpr int verifySilenceSeconds = 600;
// How long a program asked to stop may take before it is ended.
constexpr int verifyStopGraceSeconds = 30;

// KB the last write put on the disc, as the medium record knows it.
long long writtenKB(const MediumRecord& medium) {
    long long blocks = static_cast<long long>(medium.freeBlocks) - medium.remainingBlocks;
    if (blocks <= 0) return 0;
    return blocks * medium.sectorSize / 512 / 2;
}

}  // namespace

// The client's answers are read until one stops the questions; a cancel is sent once; the
// program's silence is timed on the server's clock.
struct VerifyJob::Watch {
    bool asking = true;
    bool cancelSent = false;
    time_t cancelledAt = 0;
    time_t lastOutput = Clock::now();
};

VerifyLines::Kind VerifyLines::take(const char* line) {
    if (line == nullptr || line[0] == '\0') return empty;
    if (std::strstr(line, " MB total") != nullptr) {
        expectedKB = std::atoll(line) * 1024;
        if (expectedKB <= 0) expectedKB = 1024;
        return total;
    }
    int mb = 0;
    int ignored = 0;
    if (std::sscanf(line, "%d MB, %d", &mb, &ignored) == 2) {
        long long value = expectedKB > 0 ? mb * 102400LL / expectedKB : 100;
        while (value > 100) value /= 2;
        percent = static_cast<int>(value < 0 ? 0 : value);
        return progress;
    }
    kept = line;
    if (std::strncmp(line, "error:", 6) == 0) {
        errors++;
        return error;
    }
    return other;
}

std::string VerifyJob::comparableSession(bool& directory) {
    directory = false;
    if (connection.session == nullptr) return "";
    std::string path = connection.session->firstTrack().cStr();
    if (path.empty()) return "";
    struct stat info;
    directory = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (directory || path.find(".iso") != std::string::npos) return path;
    return "";
}

void VerifyJob::reloadMedium() {
    client.statusLine("HINT", "reload medium");
    WriterTray tray(slotIndex, settings);
    ignoreErrors([&] { tray.ejectMedium(); });
    tray.loadMedium();
    client.statusLine("HINT", "reload medium done");
}

void VerifyJob::stop(Process& program, Watch& watch) {
    watch.asking = false;
    // A "noop" waits for the command loop; it asks for no cancel.
    if (connection.pendingLine && strcasecmp(connection.lineStr, "noop") == 0) return;
    theLog().print(3, "cancelling DIVadovaz...");
    program.cancel();
    watch.cancelSent = true;
    watch.cancelledAt = Clock::now();
}

const char* VerifyJob::nextLine(Process& program, Watch& watch) {
    for (;;) {
        try {
            const char* line = program.readLine(1);
            watch.lastOutput = Clock::now();
            return line;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!e->is(FailureKind::timeOut)) throw guard.release();
        }
        if (watch.asking && (client.cancelled(0) || clientHasLeft(connection))) {
            stop(program, watch);
        }
        time_t now = Clock::now();
        if (watch.cancelSent && now - watch.cancelledAt >= verifyStopGraceSeconds) {
            program.terminate();
            return nullptr;
        }
        if (now - watch.lastOutput >= verifySilenceSeconds) {
            theLog().print(1, temp.append("verify: no output for ")
                                  .append(verifySilenceSeconds)
                                  .append(" s, stopped"));
            program.terminate();
            throw new TimeOut("verify timeout");
        }
    }
}

void VerifyJob::run_readcd() {
    theLog().print(3, "Server::run_readcd");
    const ConfigSnapshot& config = *settings;
    if (config.flag("simulation")) return;
    const WriterRecord& writer = config.writers[slotIndex];
    // Never a predictable name in a directory everybody may write.
    std::string file = readcdTestFile(config.text("spoolDir").c_str(), slotIndex);
    if (file.empty()) throw new ToolFailure("readcd failed");
    Process readcd(toolPath(config, "readcd"));
    readcd.addArg("dev=%s", writer.device.cStr());
    readcd.addArg("speed=%d", writer.CD > 0 ? writer.CD : 1);
    readcd.addArg("%s", "sectors=0-1");
    readcd.addArg("f=%s", file.c_str());
    readcd.logArgs();
    readcd.setLogFile(connection.nextProcessOutputFile().cStr());
    readcd.start(nullptr, false);
    readcd.closeInput();
    try {
        while (readcd.readLine(readcdTimeoutSeconds) != nullptr) {
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (!e->is(FailureKind::timeOut)) throw guard.release();
        readcd.terminate();
        throw new TimeOut("readcd timeout");
    }
    if (readcd.getResult() != 0) throw new ToolFailure("readcd failed");
}

void VerifyJob::startProgram(Process& program, const std::string& sessionPath) {
    const WriterRecord& writer = settings->writers[slotIndex];
    program.addArg("maxSpeed=%d", writer.CD);
    program.addArg("%s", sessionPath.c_str());
    program.addArg("%s", writer.rawDevice.cStr());
    program.logArgs();
    program.setLogFile(connection.nextProcessOutputFile().cStr());
    program.start(nullptr, false);
    program.closeInput();
}

void VerifyJob::run() {
    theLog().print(3, "Server::verify()");
    const ConfigSnapshot& config = *settings;
    // A simulated write left nothing to compare.
    if (connection.options.laserOff || !config.laser) return;
    bool directory = false;
    std::string sessionPath = comparableSession(directory);
    if (sessionPath.empty()) return;
    if (slotIndex < 0 || slotIndex >= static_cast<int>(config.writers.size()))
        throw new InternalError("Internal error: invalid writer %d", slotIndex);
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateVerifying;
    client.statusLine("HINT", "verifying");
    if (reloadFirst) reloadMedium();
    ignoreErrors([&] { run_readcd(); });

    Process program(toolPath(config, "verify"));
    startProgram(program, sessionPath);
    VerifyLines lines(writtenKB(slot.medium));
    ToolTail tail;
    Watch watch;
    while (const char* line = nextLine(program, watch)) {
        if (line[0] == '\0') continue;
        client.statusLine("DIVadovaz", line);
        tail.add(line);
        if (watch.asking && client.cancelled(0)) stop(program, watch);
        VerifyLines::Kind kind = lines.take(line);
        if (kind == VerifyLines::progress) {
            client.statusLine("HINT", percentDoneText(lines.getPercent()));
            slot.percentDone = lines.getPercent();
        } else if (kind == VerifyLines::error && config.logLevel <= 4) {
            theLog().print(2, line);
        }
    }
    int result = program.getResult();
    // Differences never pass as success: for an image the program's failure text is the
    // better message, but a program that ends well after reporting errors is not believed.
    if (lines.getErrors() > 0 && (directory || result == 0)) {
        throw new Exception("%d verify errors", lines.getErrors());
    }
    if (lines.getKept().find("No medium found") != std::string::npos || watch.cancelSent) return;
    if (result == 0) return;
    // A program that fails without a word still fails with a message of its own.
    if (lines.getKept().empty())
        throw new ToolFailure(temp.append(toolFailure("verify failed", result, tail).c_str()));
    throw new Exception(temp.append(lines.getKept().c_str()));
}
