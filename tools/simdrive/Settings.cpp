// Reads the simulation-wide settings (see Settings.h).
// Untrusted input: the settings file and environment; unparsable values keep the defaults.
#include "Settings.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Util.h"

namespace sim {

// Settles the settings once per process: load starts from the defaults, applies the settings file
// and then the environment, so the later source wins. Numbers that are malformed or negative leave
// the value from the earlier source in place. Settings::get keeps the result for all callers;
// store writes the file without touching that copy, so new values reach only processes that load
// them afterwards.
static bool parseDouble(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || v < 0) return false;
    *value = v;
    return true;
}

static Settings load() {
    Settings s;
    const char* dir = getenv("SIMDRIVE_STATE");
    // A variable that is set but empty counts as unset.
    if (dir && *dir) {
        s.stateDir = dir;
    } else if (SIMDRIVE_INSTALLED_STATE[0] != '\0') {
        s.stateDir = SIMDRIVE_INSTALLED_STATE;
    } else {
        s.stateDir = "/tmp/simdrive-" + std::to_string(getuid());
    }
    while (s.stateDir.size() > 1 && s.stateDir.back() == '/') s.stateDir.pop_back();
    // The directory has to be settled first, because the file lives in it. A missing file reads as
    // empty text and changes nothing.
    std::istringstream in(readTextFile(s.stateDir + "/settings"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() < 2) continue;
        if (w[0] == "rate") parseDouble(w[1], &s.rate);
        if (w[0] == "tick") parseDouble(w[1], &s.tick);
        if (w[0] == "operator-delay") parseDouble(w[1], &s.operatorDelay);
        if (w[0] == "genisoimage") s.genisoimage = w[1];
    }
    const char* rate = getenv("SIMDRIVE_RATE");
    if (rate) parseDouble(rate, &s.rate);
    const char* tick = getenv("SIMDRIVE_TICK");
    if (tick) parseDouble(tick, &s.tick);
    const char* delay = getenv("SIMDRIVE_OPERATOR_DELAY");
    if (delay) parseDouble(delay, &s.operatorDelay);
    const char* gen = getenv("SIMDRIVE_GENISOIMAGE");
    if (gen && *gen) s.genisoimage = gen;
    return s;
}

bool Settings::becomeStateOwner() {
    if (geteuid() != 0) return true;
    struct stat info;
    // A directory that cannot be examined, or that root owns, needs no switch: the process stays
    // root and reports success.
    if (stat(get().stateDir.c_str(), &info) != 0 || info.st_uid == 0) return true;
    // Group first: once the user is given up, the group cannot be changed any more.
    return setgroups(0, nullptr) == 0 && setgid(info.st_gid) == 0 && setuid(info.st_uid) == 0;
}

// Loaded at the first call; changes to the environment after that have no effect in this process.
const Settings& Settings::get() {
    static Settings settings = load();
    return settings;
}

bool Settings::store(double rate, double tick) {
    const Settings& s = get();
    makeDirs(s.stateDir);
    std::string text = "rate " + std::to_string(rate) + "\ntick " + std::to_string(tick) + "\n";
    // The other two settings are written only when they differ from their defaults, as the file is
    // replaced whole. The literals here must match the defaults in Settings.h, or a value could be
    // lost.
    if (s.operatorDelay != 1.0) text += "operator-delay " + std::to_string(s.operatorDelay) + "\n";
    if (s.genisoimage != "/usr/bin/genisoimage") text += "genisoimage " + s.genisoimage + "\n";
    return writeFileAtomic(s.stateDir + "/settings", text);
}

}  // namespace sim
