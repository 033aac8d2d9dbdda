// The end of the connections whose answers are out: what each peer still sends is drained
// and the descriptor closed when the peer has closed, failed, or stayed quiet for 10 s, exactly
// the graceful close of Socket, but without a connection thread waiting for the peer. A
// closing thread of its own watches the descriptors; connection threads also close what is
// ready between two connections (closeReady), so the closing keeps pace with the answers. The
// thread runs while descriptors are left to it and ends two seconds after the last one.
// Untrusted input: the bytes the peers still send (read and thrown away). Failures: when the
// thread or its epoll descriptor cannot be made, or 512 descriptors linger already, the
// caller's thread drains and closes by itself.
#pragma once

class SocketCloser {
public:
    // How long a peer may stay quiet before its connection is closed without its end.
    static constexpr int quietMilliseconds = 10 * 1000;

    // Takes descriptor (owned from here on), whose sending side is shut down, and closes it
    // gracefully, at once when the peer has closed already, else in the closing thread.
    static void close(int descriptor);
    // The same in the calling thread: reads and discards until the peer closes, fails or
    // stays quiet for quietMilliseconds (each wait), then closes descriptor.
    static void drainAndClose(int descriptor);
    // Closes, without waiting, what the closing thread holds and can close now; connection
    // threads call it between two connections, so the closing keeps pace with the answers.
    // Does nothing while another thread is at it.
    static void closeReady();
    // Descriptors the closing thread holds now (for tests).
    static int lingering();
};
