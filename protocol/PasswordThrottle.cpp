// The brake on password guessing. Untrusted input: peer addresses (map keys) and the user ids
// logged with a failure (control characters replaced). Failures: none; the waits only pause
// the calling connection's thread.
#include "protocol/PasswordThrottle.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/Log.h"

namespace {
// How often a waiting check looks at the (movable) clock.
constexpr int waitTickMilliseconds = 250;

// The cast keeps bytes from 128 up, such as UTF-8 letters, unchanged: as a signed char they would
// be negative and count as below 32.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
    }
    return out;
}
}  // namespace

// With the constants of the header, 2 failures give 0, 3 give 5, 4 give 10, 5 give 20, 6 give 40,
// and 7 reach 80, which is cut to 60. The loop stops once the longest pause is reached, so a huge
// count cannot overflow the int.
int PasswordThrottle::pauseSeconds(int failures) {
    if (failures < freeFailures) return 0;
    int pause = firstPauseSeconds;
    for (int i = freeFailures; i < failures && pause < longestPauseSeconds; i++) pause *= 2;
    return std::min(pause, longestPauseSeconds);
}

void PasswordThrottle::awaitTurn(const std::string& peer) {
    if (!pausing) return;
    time_t turn;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = peers.find(peer);
        if (found == peers.end()) return;
        time_t now = Clock::now();
        Peer& p = found->second;
        if (now - p.lastFailure >= forgetSeconds) {
            peers.erase(found);
            return;
        }
        // The turn after the one taken last: parallel checks of one peer queue up.
        turn = std::max(now, p.nextTurn);
        // With 5 failures (pause 20) and nextTurn at 100, two checks arriving at 90 get the turns
        // 100 and 120.
        p.nextTurn = turn + pauseSeconds(p.failures);
    }
    // Sleeps without the lock, so other peers are not held up; turn is a local copy because the
    // entry may be erased meanwhile.
    while (Clock::now() < turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(waitTickMilliseconds));
}

void PasswordThrottle::failed(const std::string& peer, const std::string& what,
                              const char* reason) {
    int failures;
    int pause;
    {
        std::lock_guard<std::mutex> guard(lock);
        time_t now = Clock::now();
        // Only a new peer makes the map grow, so a known one needs no clearing.
        if (peers.size() >= maxPeers && peers.find(peer) == peers.end()) forgetOld(now);
        Peer& p = peers[peer];
        if (p.failures > 0 && now - p.lastFailure >= forgetSeconds) p = Peer();
        p.failures++;
        p.lastFailure = now;
        failures = p.failures;
        pause = pauseSeconds(failures);
        // The maximum keeps turns already handed to waiting checks: with nextTurn at 140, a
        // failure at 100 with pause 20 leaves it at 140.
        p.nextTurn = std::max(p.nextTurn, now + pause);
    }
    theLog().print(1, temp.append("password check failed: ")
                          .append(printable(what).c_str())
                          .append(" from ")
                          .append(printable(peer).c_str())
                          .append(": ")
                          .append(reason)
                          .append(" (")
                          .append(failures)
                          .append(" failures, next check in ")
                          .append(pause)
                          .append(" s)"));
}

// The caller holds the lock.
void PasswordThrottle::forgetOld(time_t now) {
    for (auto it = peers.begin(); it != peers.end();) {
        if (now - it->second.lastFailure >= forgetSeconds)
            it = peers.erase(it);
        else
            ++it;
    }
    // Stops at maxPeers - 1 entries, which leaves room for the peer that failed() inserts next.
    while (peers.size() >= maxPeers) {
        auto oldest =
            std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
        peers.erase(oldest);
    }
}

PasswordThrottle& thePasswordThrottle() {
    static PasswordThrottle* throttle = new PasswordThrottle();  // threads outlive exit
    return *throttle;
}
