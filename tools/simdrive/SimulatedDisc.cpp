// What a reader finds in a simulated drive (see SimulatedDisc.h). Untrusted input: the device
// path (only compared) and the state directory's files (read with the caller's rights; lines
// that do not parse are skipped). Failures are returned, nothing here ends the program.
#include "tools/simdrive/SimulatedDisc.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string readerStateDir() {
    const char* dir = getenv("SIMDRIVE_STATE");
    if (dir != nullptr && dir[0] == '/') return dir;
    return "/tmp/simdrive-" + std::to_string(getuid());
}

}  // namespace

int simulatedDriveNumber(const std::string& path) {
    for (const char* prefix : {"/dev/sr", "/dev/scd"}) {
        size_t length = std::strlen(prefix);
        if (path.compare(0, length, prefix) != 0 || path.size() == length) continue;
        std::string digits = path.substr(length);
        if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::atoi(digits.c_str());
    }
    return -1;
}

bool readSimulatedDisc(int drive, SimulatedDisc& disc) {
    std::string dir = readerStateDir() + "/drives/" + std::to_string(drive);
    std::ifstream in(dir + "/state");
    if (!in) return false;
    disc.discFile = dir + "/disc";
    std::string line;
    int lastSession = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "tray") disc.trayOpen = value == "open";
        if (key == "medium") disc.medium = !value.empty() && value != "none";
        if (key != "track") continue;
        long start = std::strtol(value.c_str(), nullptr, 10);
        std::string length, kind;
        int session = 0;
        if (!(words >> length >> kind >> session) || kind != "data") continue;
        if (session > lastSession) {
            lastSession = session;
            disc.lastSessionStart = start;
        }
    }
    return true;
}

}  // namespace sim
