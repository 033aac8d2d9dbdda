// Small text checks shared by the end-to-end tests of the client and the simulated drives.
#pragma once

#include <string>

#include "tests/integration/Harness.h"

namespace riz_test {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The write runs in a listing of "simdrive-ctl runs" (the runs with a speed), each ended by "\n".
inline std::string writeRunsOf(const std::string& runs) {
    std::string writes;
    for (const std::string& run : splitLines(runs))
        if (contains(run, "speed=")) writes += run + "\n";
    return writes;
}

}  // namespace riz_test
