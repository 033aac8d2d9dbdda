// Waiting for a descriptor to become readable or writable, bounded by a time of the server's
// clock (foundation/Clock.h), so that tests can make a long limit pass by moving that clock.
// Untrusted input: none (only the descriptor's readiness is looked at).
#pragma once

#include <ctime>

class ReadyWait {
public:
    // How often the clock is looked at while waiting.
    static constexpr int tickMilliseconds = 250;

    // Waits until descriptor is ready for events (POLLIN, POLLOUT), has failed or hung up, or
    // the server's clock reaches deadline; deadline 0 waits without limit. True when the
    // descriptor is ready (or in error: the next read or write then reports it), false when the
    // deadline came first.
    static bool until(int descriptor, short events, time_t deadline);
};
