// Facts of a running process that end-to-end tests check, read from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace riz_test {

// The number of threads of a process, or -1 when it cannot be read.
inline int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace riz_test
