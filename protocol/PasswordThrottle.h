// The brake on password guessing. Every check of a password (the "login" command against the
// accounts file or through PAM, the configuration editor's password) first waits for its turn
// of the peer address it comes from: a peer's first failures cost nothing, each further one
// doubles the pause before its next check, up to a minute. Checks from one peer on several
// connections at once take their turns one after the other, so parallel connections gain
// nothing. A peer without a failure for a quarter of an hour starts afresh. The pauses run on
// the server's clock (foundation/Clock.h). Failures are logged at level 1 with the peer.
// Untrusted input: the peer address (a key only) and the names logged (control characters are
// logged as "_").
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

class PasswordThrottle {
public:
    // Failures of a peer that cost no pause.
    static constexpr int freeFailures = 3;
    // The pause after the first failure beyond them, doubled by each further one, up to the
    // longest pause.
    static constexpr int firstPauseSeconds = 5;
    static constexpr int longestPauseSeconds = 60;
    // A peer's failures are forgotten this long after its last one.
    static constexpr int forgetSeconds = 15 * 60;
    // Peers remembered at most; beyond this the oldest are forgotten first.
    static constexpr size_t maxPeers = 4096;

    // The pause a peer waits before its next check after failures failures.
    static int pauseSeconds(int failures);

    // Waits until peer may have its password checked, and takes that turn. Returns at once for
    // a peer without failures.
    void awaitTurn(const std::string& peer);
    // Records a failed check of peer, logging what was tried ("login alice", "configuration
    // editor") and why.
    void failed(const std::string& peer, const std::string& what, const char* reason);

    // With pausing off, awaitTurn never waits (failures are still counted and logged). Only the
    // in-process fuzz targets switch it off, where every input is one guesser and a pause would
    // only stall the search; the daemon always pauses.
    void setPausing(bool on) { pausing = on; }

private:
    struct Peer {
        int failures = 0;
        time_t lastFailure = 0;
        time_t nextTurn = 0;  // no check before this time
    };
    // Forgets peers whose last failure is long past; the oldest ones too while too many remain.
    void forgetOld(time_t now);

    std::atomic<bool> pausing{true};
    std::mutex lock;  // guards peers
    std::map<std::string, Peer> peers;
};

// The process-wide brake.
PasswordThrottle& thePasswordThrottle();
