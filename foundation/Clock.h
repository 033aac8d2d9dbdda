// The time source of the server. Tests move it forward (to just after midnight, past a
// deadline) without sleeping; the daemon takes an initial offset from RIZEDEZUV_CLOCK_OFFSET.
#pragma once

#include <ctime>

class Clock {
public:
    static time_t now();
    static void setOffset(long long seconds);
    static long long getOffset();
    // Reads RIZEDEZUV_CLOCK_OFFSET (seconds) once at start-up.
    static void initFromEnvironment();
};
