// How many connections of the server port are held at once, in all and per peer address.
// Every connection holds descriptors (its socket; once served, a response writer and the like):
// the budget keeps enough descriptors of the process's limit free for the writers' jobs (pipes,
// image and log files), the server's own files and the "busy" answers. (The connection threads
// have caps of their own, see daemon/RIZedezuv.h.) A connection beyond the budget,
// or beyond `maxConnectionsPerPeer` from one address, is answered "busy" at once and closed.
// Untrusted input: the peer address (a key only). Failures: none; a refusal is a false return.
#pragma once

#include <map>
#include <mutex>
#include <string>

class ConnectionBudget {
public:
    // Descriptors one served connection may hold at most at a time.
    static constexpr int descriptorsPerConnection = 3;
    // Connections (and so connection threads) at most, whatever the descriptor limit.
    static constexpr int maxConnections = 4096;

    // Raises the process's soft limit of open descriptors to its hard limit (the most it may
    // open without privilege). Returns the soft limit in force afterwards.
    static long raiseDescriptorLimit();
    // Descriptors kept back from connections for jobs, files and busy answers, of a soft limit.
    static long reserveOf(long descriptorLimit);
    // Connections served at once with that soft limit.
    static long connectionsFor(long descriptorLimit);

    enum class Verdict { admitted, busy, peerBusy };
    // Takes a place for a connection from peer; perPeer is the `maxConnectionsPerPeer` setting
    // (0: no limit for one address). The limit of descriptors in force is read each time.
    Verdict admit(const std::string& peer, int perPeer);
    // Gives back the place of an admitted connection from peer.
    void release(const std::string& peer);

    int served() const;

private:
    mutable std::mutex lock;  // guards the fields below
    int total = 0;
    std::map<std::string, int> perPeerCount;
};

// The process-wide budget of the server port.
ConnectionBudget& theConnectionBudget();
