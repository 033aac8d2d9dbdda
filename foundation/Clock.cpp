// Movable time source. Untrusted input: the RIZEDEZUV_CLOCK_OFFSET environment variable (a
// number; anything else counts as 0).
#include "foundation/Clock.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long long> offset{0};
}

time_t Clock::now() { return std::time(nullptr) + static_cast<time_t>(offset.load()); }

void Clock::setOffset(long long seconds) { offset.store(seconds); }

long long Clock::getOffset() { return offset.load(); }

void Clock::initFromEnvironment() {
    const char* value = std::getenv("RIZEDEZUV_CLOCK_OFFSET");
    if (value) offset.store(std::strtoll(value, nullptr, 10));
}
