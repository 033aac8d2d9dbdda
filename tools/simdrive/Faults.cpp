// The injected-fault queue of a drive (see Faults.h).
// Untrusted input: the faults file; malformed lines are skipped.
#include "Faults.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "DriveState.h"
#include "Settings.h"
#include "Util.h"

namespace sim {
namespace faults {

// Keeps the faults waiting for each drive as text lines in one file and hands them to the tools
// one at a time. Adding, taking and clearing hold the drive's lock over the whole read, change and
// rewrite, while listing reads without it. File order is queue order, and a taken fault is removed
// or counted down before its caller acts on it.
static const std::vector<std::string> knownKinds = {
    "hang",     "crash",      "noopen",     "nomedium",  "notready",  "pca",        "sense",
    "underrun", "writeerror", "corrupt",    "maynotfit", "hangwrite", "verifydiff", "highspeed",
    "reload",   "toccrash",   "tocgarbage", "tochang",   "hangblank"};

static std::string path(int drive) {
    return Settings::get().stateDir + "/drives/" + std::to_string(drive) + "/faults";
}

// Splits "notready:growisofs 3" into kind "notready", tool "growisofs" and the argument "3". Any
// line with a word in it overwrites *f, even when the kind is unknown and the result is false.
static bool parse(const std::string& line, Fault* f) {
    std::vector<std::string> w = splitWords(line);
    if (w.empty()) return false;
    *f = Fault();
    std::string head = w[0];
    size_t colon = head.find(':');
    if (colon != std::string::npos) {
        f->tool = head.substr(colon + 1);
        head = head.substr(0, colon);
    }
    f->kind = head;
    f->args.assign(w.begin() + 1, w.end());
    return std::find(knownKinds.begin(), knownKinds.end(), f->kind) != knownKinds.end();
}

static std::vector<std::string> readLines(int drive) {
    std::vector<std::string> lines;
    std::istringstream in(readTextFile(path(drive)));
    std::string line;
    while (std::getline(in, line)) {
        if (!trim(line).empty()) lines.push_back(trim(line));
    }
    return lines;
}

static void writeLines(int drive, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    writeFileAtomic(path(drive), text);
}

bool add(int drive, const std::string& line, std::string* message) {
    Fault f;
    if (!parse(line, &f)) {
        *message = "unknown fault \"" + line + "\"";
        return false;
    }
    // The DVD writer prints the first three arguments by index, so a shorter line is refused
    // before it enters the queue.
    if (f.kind == "sense" && f.args.size() < 3) {
        *message = "sense needs KEY CODE QUAL (hexadecimal) and an optional text";
        return false;
    }
    state::DriveLock lock(drive);
    std::vector<std::string> lines = readLines(drive);
    lines.push_back(trim(line));
    writeLines(drive, lines);
    return true;
}

std::vector<std::string> list(int drive) {
    return readLines(drive);
}

void clear(int drive) {
    state::DriveLock lock(drive);
    unlink(path(drive).c_str());
}

bool take(int drive, const std::string& tool, const std::vector<std::string>& kinds, Fault* fault) {
    state::DriveLock lock(drive);
    std::vector<std::string> lines = readLines(drive);
    for (size_t i = 0; i < lines.size(); i++) {
        Fault f;
        // A line that does not parse is passed over but stays in the file, because the rewrite
        // below puts back the whole list.
        if (!parse(lines[i], &f)) continue;
        if (!f.tool.empty() && f.tool != tool) continue;
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) continue;
        *fault = f;
        long long times = 1;
        // "notready 3" is rewritten as "notready 2", then "notready 1", and the third take erases
        // it. The entry keeps its place in the queue and its tool limit.
        if (f.kind == "notready" && !f.args.empty()) parseLong(f.args[0], &times);
        if (times > 1) {
            std::string head = f.kind + (f.tool.empty() ? "" : ":" + f.tool);
            lines[i] = head + " " + std::to_string(times - 1);
        } else {
            lines.erase(lines.begin() + static_cast<long>(i));
        }
        writeLines(drive, lines);
        return true;
    }
    return false;
}

// A stall with no output; the caller that waits for output must give up and kill the tool.
void stall(const Fault& f) {
    long long seconds = 3600;
    if (!f.args.empty()) parseLong(f.args[0], &seconds);
    double until = monotonicSeconds() + static_cast<double>(seconds);
    while (monotonicSeconds() < until) usleep(100000);
}

void crash() {
    // The core limit must be zero before the signal is raised, and the default action restored so
    // that the signal kills. The exit with 139 (128 + 11) is reached only if raise returns.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(139);
}

// Consumes at most one fault per run, the first queued of the three kinds. A hang ends the process
// with status 255 once its time is over.
bool atRunStart(int drive, const std::string& tool) {
    Fault f;
    if (!take(drive, tool, {"hang", "crash", "noopen"}, &f)) return false;
    if (f.kind == "hang") {
        stall(f);
        _exit(255);
    }
    if (f.kind == "crash") crash();
    return true;  // noopen
}

}  // namespace faults
}  // namespace sim
