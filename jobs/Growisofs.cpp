// The growisofs line rules and the progress scanners of the DVD tools. Untrusted input: output
// lines of growisofs, mkisofs and dvd+rw-format, compared with fixed markers and scanned with
// fixed formats. Failures throw Exception (the texts the writing job reports).
#include "jobs/Growisofs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/String.h"
#include "jobs/ToolEvidence.h"

namespace {

bool startsWith(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* line, const char* text) {
    return std::strstr(line, text) != nullptr;
}

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// A plain decimal number at p (no sign); end receives what follows it.
bool leadingNumber(const char* p, long long& value, const char** end) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* after = nullptr;
    value = std::strtoll(p, &after, 10);
    *end = after;
    return true;
}

std::string formatPercent(double percent) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %f", "percentDone", percent);
    return text;
}

}  // namespace

int Growisofs::capacityBlocks(const std::string& mediumType) {
    return mediumType == "DVD+R_DL" ? doubleLayerBlocks : dvdBlocks;
}

Growisofs::Growisofs(const std::string& rawDevice, int capacity)
    : totalBlocks(capacity),
      freeBlocks(capacity),
      remainingBlocks(capacity),
      extentsWrittenKB(-1),
      rawDevice(rawDevice),
      zeroPoint(0.0),
      closing(false),
      ddFinished(false) {}

void Growisofs::handleLine(const char* line, GrowisofsEffects& effects) {
    long long ignoredPercent = 0;
    long long ignoredDone = 0;
    if (!growisofsProgress(line, ignoredPercent, ignoredDone)) tail.add(line);
    if (startsWith(line, "builtin_dd: ")) ddFinished = true;
    // Rules 1 to 7 are independent of each other; a line may keep an error and close the disc.
    if (startsWith(line, ":-( unable to open64(")) {
        throw new DeviceUnavailable(temp.append("unable to open ").append(rawDevice.c_str()));
    }
    if (startsWith(line, ":-(") && contains(line, "aborting...")) {
        throw new ToolFailure(temp.append(line));
    }
    if (startsWith(line, ":-( ") || startsWith(line, ":-[ ")) keptError.assign(line + 4);
    if (startsWith(line, "FATAL: ")) keptError.assign(line + 7);
    if (contains(line, "you most likely want to use -Z option")) {
        throw new Exception(temp.append(line));
    }
    if (contains(line, "reloading tray")) effects.reloadDone = true;
    if (contains(line, "writing lead-out") || contains(line, "closing session")) {
        closing = true;
        effects.fixating = true;
        effects.percentDone = 0;
        effects.hints.push_back("fixating");
    }
    const char* multi = std::strstr(line, " -C ");
    int start = 0;
    int next = 0;
    if (multi != nullptr && std::sscanf(multi, " -C %d,%d", &start, &next) == 2) {
        freeBlocks = totalBlocks - next;
        zeroPoint = -1;
        effects.logs.emplace_back(2, std::to_string(next / 512) + " MB already in use");
    }
    numberRules(line, effects);
}

// Rules 9 to 12: growisofs' byte progress, mkisofs' written extents, its KB count and its
// percentages.
void Growisofs::numberRules(const char* line, GrowisofsEffects& effects) {
    long long percent = 0;
    long long done = 0;
    if (growisofsProgress(line, percent, done)) {
        effects.hints.push_back(formatPercent(static_cast<double>(percent)));
        effects.percentDone = static_cast<int>(percent);
        effects.mkisofsPercent = false;
        remainingBlocks = static_cast<int>(totalBlocks - done / 2048);
    }
    const char* p = skipBlanks(line);
    long long n = 0;
    const char* end = nullptr;
    if (!leadingNumber(p, n, &end)) return;
    if (startsWith(end, " extents written")) {
        effects.hints.push_back("percentDone 100");
        extentsWrittenKB = static_cast<int>(2 * n);
        remainingBlocks = static_cast<int>(totalBlocks - n);
        effects.logs.emplace_back(
            2, "mkisofs extentsWritten = " + std::to_string(extentsWrittenKB / 1024) + " MB");
    }
    if (*end == ' ') {
        effects.hints.push_back("KByte " + std::to_string(2 * n));
    } else if (*end == '.') {
        double f = std::strtod(p, nullptr);
        if (zeroPoint < 0) zeroPoint = f;
        double shown = zeroPoint < 100 ? (f - zeroPoint) * 100 / (100 - zeroPoint) : f;
        effects.hints.push_back(formatPercent(shown));
        effects.percentDone = static_cast<int>(shown);
        effects.mkisofsPercent = true;
    }
}

std::string Growisofs::capacityText() const {
    return "capacity " + std::to_string(2LL * totalBlocks) + " " +
           std::to_string(2LL * freeBlocks) + " " + std::to_string(2LL * remainingBlocks);
}

std::string Growisofs::blocksText() const {
    return "blocks0 = " + std::to_string(totalBlocks) +
           ", blocks1 = " + std::to_string(freeBlocks) +
           ", blocks2 = " + std::to_string(remainingBlocks);
}

bool Growisofs::hasWritten() const {
    return ddFinished || closing || extentsWrittenKB >= 0;
}

void Growisofs::checkResult(int result, bool dryRun) const {
    // A dry run writes nothing, so it has nothing to show but its exit status.
    if (result == 0 && (dryRun || hasWritten())) return;
    if (!keptError.empty()) {
        throw new ToolFailure(temp.append("growisofs [").append(keptError.c_str()).append("]"));
    }
    if (result == 1) throw new Exception("growisofs failed");
    std::string what = result == 0 ? "growisofs wrote nothing" : "growisofs failed";
    throw new ToolFailure(temp.append(toolFailure(what, result, tail).c_str()));
}

bool dvdFormatPercent(const char* line, double& percent) {
    static const char mark[] = "* formatting ";
    if (!startsWith(line, mark)) return false;
    const char* p = line + sizeof mark - 1;
    // The first mark "." stays in front of the value that is redrawn after it.
    if (p[0] == '.' && std::isdigit(static_cast<unsigned char>(p[1]))) p++;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return std::sscanf(p, "%lf", &percent) == 1;
}

bool growisofsProgress(const char* line, long long& percent, long long& done) {
    long long total = 0;
    if (std::sscanf(line, "%lld/%lld", &done, &total) != 2) return false;
    // Below 1 KB in all there is no percentage to compute.
    if (total / 1024 <= 0 || done < 0) return false;
    percent = (done / 1024 * 100) / (total / 1024);
    return true;
}
