// The cdrecord output parser (see Cdrecord.h). Each line is matched against a fixed, ordered
// rule list; the first rule that matches decides. "scan" rules must fill the stated number of
// values of a scanf pattern from the start of the line, "contains" rules find their text
// anywhere in it, "starts with" rules only at its start.
// Untrusted input: tool output lines. Sizes are added with saturation and every table index is
// checked, so no line can overflow a counter or index outside the command table.
#include "jobs/Cdrecord.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "config/ToolPath.h"
#include "foundation/Exception.h"

namespace {

bool startsWith(const char* line, const char* text) {
    return std::strncmp(line, text, std::strlen(text)) == 0;
}

bool contains(const char* line, const char* text) {
    return std::strstr(line, text) != nullptr;
}

// a + b without overflow: tool output may announce absurd sizes.
int saturatingAdd(int a, int b) {
    long long sum = static_cast<long long>(a) + b;
    if (sum > INT_MAX) return INT_MAX;
    if (sum < INT_MIN) return INT_MIN;
    return static_cast<int>(sum);
}

}  // namespace

Cdrecord::Cdrecord(const char* program, MediumRecord* medium) : Process(program), medium(medium) {}

Cdrecord::Cdrecord(const ConfigSnapshot& settings, int writerIndex, MediumRecord* medium)
    : Cdrecord(toolPath(settings, "cdrecord"), medium) {
    if (writerIndex < 0 || writerIndex >= static_cast<int>(settings.writers.size()))
        throw new InternalError("Internal error: invalid writer %d", writerIndex);
    addArg("dev=%s", settings.writers[writerIndex].device.cStr());
}

const char* Cdrecord::readLine(int timeoutSeconds) {
    const char* line = Process::readLine(timeoutSeconds);
    if (line) examineLine(line);
    return line;
}

void Cdrecord::examineLine(const char* line) {
    lineKind = otherLine;
    int a = 0, b = 0, c = 0, d = 0;
    unsigned int x = 0, y = 0, z = 0;

    if (std::sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) ==
        3) {
        blocks(a, b, c);
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (contains(line, "Cannot read session offset")) {
        cannotReadSessionOffsetFlag = 1;
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        cannotReadTOCFlag = 1;
    } else if (std::sscanf(line, "CDB: %x", &x) == 1) {
        commandIssued(x);
    } else if (startsWith(line, "cmd finished")) {
        commandFinished();
    } else if (std::sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (medium) medium->sectorSize = a;
    } else if (startsWith(line, "Fixating...")) {
        fixating = 1;
    } else if (contains(line, "Is erasable")) {
        if (medium) medium->erasable = 1;
    } else if (contains(line, "Is not erasable")) {
        if (medium) medium->erasable = 0;
    } else if (contains(line, "Last chance to quit")) {
        lastChance();
    } else if (std::sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium) medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        mayNotFit = overburnAllowed == 0 ? 1 : 0;
    } else if (std::sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        modeSense(z);
    } else if (contains(line, "No such device")) {
        noSuchDevice = 1;
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if (std::sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
        senseCodeLine(line, x, y);
    } else if (std::sscanf(line, "Sense Key: %x", &x) == 1) {
        senseKey = static_cast<int>(x);
    } else if (std::sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
        startOfWriting(line, a);
    } else if (std::sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
               std::sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        totalMB = saturatingAdd(totalMB, b);
    } else if (int n = std::sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
               n >= 3) {
        trackProgress(n, b, c, d);
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw new Exception("Trying to use high speed medium on low speed writer.");
    }
}

void Cdrecord::blocks(int total, int current, int remaining) {
    if (medium) {
        medium->totalBlocks = total;
        medium->freeBlocks = current;
        medium->remainingBlocks = remaining;
    }
    lineKind = blocksLine;
}

void Cdrecord::commandIssued(unsigned int code) {
    if (code > 255) {
        currentCommand = -1;
        return;
    }
    currentCommand = static_cast<int>(code);
    commands.issue(currentCommand);
}

void Cdrecord::commandFinished() {
    commands.finish(currentCommand);
}

// The grace countdown: the last moment to stop cdrecord before it writes. The countdown is
// redrawn with backspaces, so this line comes once a second; only the first can throw.
void Cdrecord::lastChance() {
    if (mayNotFit) {
        terminate();
        throw new Exception("may not fit");
    }
    if (medium && medium->singleSession == 0 &&
        medium->remainingBlocks < multiSessionReserveBlocks) {
        terminate();
        throw new NoRoomForAnotherSession();
    }
}

void Cdrecord::modeSense(unsigned int value) {
    int third = static_cast<int>(value);
    if (trayState == -1 && third > 0) trayState = third & 1;
}

void Cdrecord::senseCodeLine(const char* line, unsigned int code, unsigned int qualifier) {
    senseCode = static_cast<int>(code);
    senseQualifier = static_cast<int>(qualifier);
    if (!SenseTable::isValid(currentCommand)) return;
    if (firstFailedCommand == -1) firstFailedCommand = currentCommand;
    lastFailedCommand = currentCommand;
    if (currentCommand == firstFailedCommand && senseCode == 0x73 && senseQualifier == 3)
        powerCalibrationFailed = true;

    // The readable description between the first "(" and the first ")" after it.
    const char* open = std::strchr(line, '(');
    const char* close = std::strchr(line, ')');
    const char* description = nullptr;
    int length = 0;
    if (open && close && close > open) {
        description = open + 1;
        length = static_cast<int>(close - description);
    }
    commands.recordSense(currentCommand, senseKey, senseCode, senseQualifier, description, length);

    if (currentCommand == 0 && senseCode == 0x3A) {
        noMedium = 1;
        if (senseQualifier == 1) trayState = 0;
        if (senseQualifier == 2) trayState = 1;
    }
}

// The fixation estimate: lead-in plus lead-out of a first session (11250 blocks at 75 blocks a
// second: 150 s at 1x) or of a later one (6750 blocks: 90 s), divided by the speed, with a
// margin that is larger for rewritable media.
void Cdrecord::startOfWriting(const char* line, int speed) {
    if (!medium) return;
    // A speed below 1 would divide by zero or give a negative duration.
    medium->writeSpeed = speed < 1 ? 1 : speed;
    if (contains(line, "multi session")) {
        medium->singleSession = 0;
    } else if (contains(line, "single session")) {
        medium->singleSession = 1;
    }
    int leadSeconds = medium->freeBlocks == medium->totalBlocks ? 150 : 90;
    estimatedFixationSeconds =
        (leadSeconds / medium->writeSpeed) * (medium->erasable ? 220 : 140) / 100;
}

void Cdrecord::trackProgress(int values, int written, int size, int fifo) {
    lineKind = progressLine;
    if (written == size) {
        completedMB = saturatingAdd(completedMB, written);
        currentTrackMB = 0;
    } else {
        currentTrackMB = written;
    }
    fifoFill = values >= 4 ? fifo : 100;
}

const char* Cdrecord::getFirstFailedText() const {
    if (SenseTable::isValid(firstFailedCommand)) {
        const char* text = commands.text(firstFailedCommand);
        return text ? text : "";
    }
    return mayNotFit ? "may not fit" : nullptr;
}

int Cdrecord::getWrittenMB() const {
    return saturatingAdd(completedMB, currentTrackMB);
}

bool Cdrecord::isUnitReady() const {
    return commands.entry(0)->completions > 0;
}

bool Cdrecord::isBecomingReady() const {
    const SenseTable::Entry* e = commands.entry(0);
    return e->senseCode == 4 && e->qualifier == 1;
}

bool Cdrecord::isMediumNotPresent() const {
    return commands.entry(0)->senseCode == 0x3A;
}
