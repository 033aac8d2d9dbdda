// The DVD runs of a connection: the DVD write (dvd+rw-format when needed, then growisofs with
// its retries), one growisofs run with its line rules, the capacity line and the closing
// time-out, dvd+rw-format with its progress, and the blanking of a rewritable DVD.
// Untrusted input: the tools' output lines (read by the Growisofs rules and the progress
// scanners, passed on to the client only as "%s" arguments) and the session's path (a single
// argument). Failures throw Exception; the calling job resets the writer slot and reports.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/DVDplusRW.h"
#include "jobs/Growisofs.h"
#include "jobs/GrowisofsArgs.h"
#include "jobs/JobSupport.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

std::atomic<int> readTimeout{Growisofs::readTimeoutSeconds};
std::atomic<int> closingTimeout{Growisofs::closingTimeoutSeconds};
constexpr int growisofsRuns = 3;

bool isTimeout(const Exception& e) {
    return e.is(FailureKind::timeOut);
}

// The next line of run, or null at its end; sets timedOut (and returns null) when the child
// was silent for timeoutSeconds. Other read errors pass on.
const char* nextLine(Process& run, int timeoutSeconds, bool& timedOut) {
    timedOut = false;
    try {
        return run.readLine(timeoutSeconds);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (!isTimeout(*e)) throw guard.release();
        timedOut = true;
        return nullptr;
    }
}

// growisofs runs the ISO builder named in the environment: MKISOFS for the original tool,
// GENISOIMAGE for Debian's. It also refuses to run under sudo's variable. The environment is
// the whole process's; once set, later runs find the same value and change nothing.
void prepareBuilderEnvironment() {
    static std::mutex environmentLock;
    std::lock_guard<std::mutex> guard(environmentLock);
    const char* mkisofs = toolPath("mkisofs");
    for (const char* name : {"MKISOFS", "GENISOIMAGE"}) {
        const char* now = getenv(name);
        if (now == nullptr || std::strcmp(now, mkisofs) != 0) setenv(name, mkisofs, 1);
    }
    if (getenv("SUDO_COMMAND") != nullptr) unsetenv("SUDO_COMMAND");
}

// The session's directory or image file. Throws "empty session".
std::string sessionPathOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    String track = connection.session->firstTrack();
    if (track.length() == 0) throw new Exception("empty session");
    return track.cStr();
}

void addArgs(Process& run, const std::vector<std::string>& args) {
    for (const std::string& arg : args) run.addArg("%s", arg.c_str());
}

// A fresh private directory below the spool for the empty image that replaces a disc's
// contents; removed again when the blanking is over.
class EmptyDirectory {
public:
    EmptyDirectory() {
        std::string base = theConfig().getActiveValue("spoolDir").cStr();
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string pattern = base + "/blank-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            throw new Exception(temp.append("Cannot create ").append(pattern.c_str()));
        }
        path.assign(name.data());
    }
    ~EmptyDirectory() { ::rmdir(path.c_str()); }
    const std::string& getPath() const { return path; }

    EmptyDirectory(const EmptyDirectory&) = delete;
    EmptyDirectory& operator=(const EmptyDirectory&) = delete;

private:
    std::string path;
};

}  // namespace

void DVDplusRW::setToolTimeouts(int readSeconds, int closingSeconds) {
    readTimeout = readSeconds;
    closingTimeout = closingSeconds;
}

void DVDplusRW::burnDVD(int sourceKind) {
    MediumRecord& medium = callingThreadSlot().medium;
    if (options.format) {
        run_DVDplusRW_format(true);
    } else if (medium.blankState == 1 &&
               (medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW"))) {
        // A blank rewritable DVD is formatted before its first use.
        run_DVDplusRW_format(false);
    }
    for (int run = 1;; run++) {
        try {
            stopIfClientLeft(*this);
            growisofs(sourceKind);
            return;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (run >= growisofsRuns || !dynamic_cast<DeviceUnavailable*>(e)) {
                throw guard.release();
            }
            theLog().print(3, temp.append("DVDplusRW::burnDVD() retry after: ").append(e->text));
        }
    }
}

void DVDplusRW::growisofs(int sourceKind) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    Config& config = theConfig();
    const WriterRecord& writer = config.writers[slotIndex];

    GrowisofsInputs in;
    in.sourceKind = sourceKind;
    in.rawDevice = writer.rawDevice.cStr();
    std::string source = "copy";
    if (sourceKind == 1 || sourceKind == 2) {
        in.sessionPath = sessionPathOf(*this);
        source = in.sessionPath;
    } else {
        if (copySourceSlot < 0 || copySourceSlot >= config.writerCount) {
            throw new InternalError("Internal error: Has no source drive");
        }
        in.sourceRawDevice = config.writers[copySourceSlot].rawDevice.cStr();
    }

    slot.fifoFill = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    int capacity = Growisofs::capacityBlocks(medium.mediumType.cStr());
    medium.totalBlocks = capacity;
    medium.freeBlocks = capacity;
    slot.jobStartTime = Clock::now();
    message("HINT", "%s", "growisofs started");
    theLog().print(3, temp.append("ServerPro::growisofs ").append(source.c_str()));

    in.blankTOC = options.blankTOC;
    in.format = options.format;
    in.blankState = medium.blankState;
    in.mediumType = medium.mediumType.cStr();
    in.laserOff = options.laserOff;
    in.laserSetting = config.laser;
    in.overburnSupport = config.getActiveBoolean("overburnSupport");
    in.speed = options.speed;
    in.dvdVideo = options.dvdVideo;
    in.videoTsPresent = sourceKind == 1 && hasVideoTsDirectory(in.sessionPath);

    Process run(toolPath("growisofs"));
    run.setStopHarmsDisc();
    addArgs(run, buildGrowisofsArgs(in));
    prepareBuilderEnvironment();
    if (sourceKind == 1) {
        // The image builder's arguments follow; for a DVD they name no image file and no
        // previous session (growisofs finds that itself).
        startMkisofs(run);
    } else {
        run.logArgs();
        run.setLogFile(nextProcessOutputFile().cStr());
        run.start(nullptr, false);
    }
    run.closeInput();

    Growisofs rules(in.rawDevice, capacity);
    GrowisofsEffects effects;
    bool stoppedWhileClosing = false;
    for (;;) {
        bool timedOut = false;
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
        message("MKISOFS", "%s", line);
        effects.clear();
        try {
            rules.handleLine(line, effects);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            run.terminate();
            throw guard.release();
        }
        if (effects.reloadDone) reloadMedium = false;
        if (effects.fixating) slot.state = WriterSlot::stateFixating;
        if (effects.percentDone >= 0) slot.percentDone = effects.percentDone;
        if (effects.mkisofsPercent && sourceKind == 0) {
            writerSlot(copySourceSlot).percentDone = effects.percentDone;
        }
        for (const std::string& hint : effects.hints) message("HINT", "%s", hint.c_str());
        for (const auto& entry : effects.logs) theLog().print(entry.first, entry.second.c_str());
    }
    medium.freeBlocks = rules.freeBlocks;
    medium.remainingBlocks = rules.remainingBlocks;
    if (rules.extentsWrittenKB >= 0) medium.extentsWritten = rules.extentsWrittenKB;
    message("HINT", "%s", rules.capacityText().c_str());
    theLog().print(4, rules.blocksText().c_str());

    int result = run.getResult();
    if (result != 0) theLog().print(1, temp.append("result of growisofs = ").append(result));
    if (stoppedWhileClosing) return;
    rules.checkResult(result, in.laserOff || !in.laserSetting);
}

void DVDplusRW::run_DVDplusRW_format(bool force) {
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateWriting;
    slot.jobStartTime = Clock::now();
    message("HINT", "%s", "dvd-format started");
    theLog().print(3, "ServerPro::run_DVDplusRW_format");

    Process run(toolPath("dvd+rw-format"));
    run.setStopHarmsDisc();
    if (force) run.addArg("%s", "-force");
    run.addArg("%s", theConfig().writers[slotIndex].rawDevice.cStr());
    run.logArgs();
    run.setLogFile(nextProcessOutputFile().cStr());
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
        message("MKISOFS", "%s", line);
        double percent = 0;
        if (dvdFormatPercent(line, percent)) {
            message("HINT", "%s %f", "percentDone", percent);
            slot.percentDone = static_cast<int>(percent);
        }
    }
    // The write that follows fails by itself when the medium is unusable.
    int result = run.getResult();
    if (result != 0) theLog().print(1, temp.append("result of dvd+rw-format = ").append(result));
}

void DVDplusRW::run_cdrecordBlank(const char* mode) {
    if (!options.medium.equals("DVD-RW") && !options.medium.equals("DVD+RW")) {
        Server::run_cdrecordBlank(mode);
        return;
    }
    int slotIndex = callingThreadSlotIndex();
    WriterSlot& slot = writerSlot(slotIndex);
    Config& config = theConfig();
    slot.fifoFill = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateBlanking;
    slot.medium.totalBlocks = Growisofs::dvdBlocks;
    slot.medium.freeBlocks = Growisofs::dvdBlocks;
    slot.jobStartTime = Clock::now();
    message("HINT", "%s", "growisofs started");
    theLog().print(3, temp.append("DVDplusRW::run_cdrecordBlank ").append(mode));

    std::unique_ptr<EmptyDirectory> empty;
    if (std::strcmp(mode, "all") != 0) empty.reset(new EmptyDirectory());
    Process run(toolPath("growisofs"));
    run.setStopHarmsDisc();
    addArgs(run, buildGrowisofsBlankArgs(mode, config.writers[slotIndex].rawDevice.cStr(),
                                         empty ? empty->getPath() : std::string(), options.laserOff,
                                         config.laser, options.speed));
    prepareBuilderEnvironment();
    run.logArgs();
    run.setLogFile(nextProcessOutputFile().cStr());
    run.start(nullptr, false);
    run.closeInput();
    ToolTail blankTail;
    for (;;) {
        bool timedOut = false;
        const char* line = nextLine(run, readTimeout.load(), timedOut);
        if (timedOut) {
            run.terminate();
            throw new TimeOut("growisofs timeout");
        }
        if (line == nullptr) break;
        message("MKISOFS", "%s", line);
        long long percent = 0;
        long long done = 0;
        bool progress = growisofsProgress(line, percent, done);
        if (!progress) blankTail.add(line);
        if (progress) {
            message("HINT", "%s %f", "percentDone", static_cast<double>(percent));
            slot.percentDone = static_cast<int>(percent);
        }
    }
    int result = run.getResult();
    if (result == 0) return;
    theLog().print(1, temp.append("result of growisofs = ").append(result));
    if (result == 1) throw new Exception("growisofs failed");
    // Killed, or ended with another status: the disc was not blanked.
    throw new ToolFailure(temp.append(toolFailure("growisofs failed", result, blankTail).c_str()));
}
