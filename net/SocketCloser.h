// The parts of the graceful close of a connection whose answer is out (its sending side shut
// down): reading and discarding what the peer still sends until it closes, fails, or stays
// quiet for 10 s, then closing the descriptor. Socket's close does it all in one go; a
// connection thread that must not wait for the peer drains with drainArrived whenever its
// waits report news from the peer, and closes when that says the peer is done.
// Untrusted input: the bytes the peers still send (read and thrown away). Failures: a read
// error counts as the peer's end.
#pragma once

class SocketCloser {
public:
    // How long a peer may stay quiet before its connection is closed without its end.
    static constexpr int quietMilliseconds = 10 * 1000;
    // How many connections may linger in this way at once: a quarter of the descriptors the
    // process may open, at most 4096; beyond it a thread closes in one go.
    static int maxLingering();

    enum class Drain {
        ended,      // the peer closed or failed: close now
        pending,    // all that has come is read; the peer may still send
        notSocket,  // not a socket: use drainAndClose
    };
    // Reads and discards what has arrived, without waiting.
    static Drain drainArrived(int descriptor);
    // The whole close in the calling thread: drains until the peer closes, fails or stays
    // quiet for quietMilliseconds (each wait), then closes descriptor.
    static void drainAndClose(int descriptor);
};
