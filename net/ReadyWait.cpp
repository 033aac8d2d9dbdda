// Bounded waits for a descriptor. Untrusted input: none. A failed poll other than an interrupt
// counts as ready, so the caller's read or write reports the failure instead of waiting on.
#include "net/ReadyWait.h"

#include <poll.h>

#include <cerrno>

#include "foundation/Clock.h"

bool ReadyWait::until(int descriptor, short events, time_t deadline) {
    struct pollfd watch = {descriptor, events, 0};
    for (;;) {
        if (deadline != 0 && Clock::now() >= deadline) return false;
        watch.revents = 0;
        int ready = ::poll(&watch, 1, deadline == 0 ? -1 : tickMilliseconds);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;
    }
}
