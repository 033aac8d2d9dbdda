// The listening TCP socket of a port: by default on every local address, IPv6 and IPv4 through
// one dual-stack socket (IPv4 only on a machine without IPv6); a listen address restricts it
// (the setting `listenAddress`: "0.0.0.0" every IPv4 address, "::" every IPv6 address, or one
// numeric address). Binding is retried while the
// port is busy (600 attempts one second apart unless told otherwise). Untrusted input: none read
// here; accepted connections are handed out as Socket objects. Failures throw Exception*.
//
// It may listen through several sockets on the same port (SO_REUSEPORT), among which the system
// spreads the new connections: threads on many cores then accept from queues of their own
// instead of all taking the lock of one. Only a socket of the same user can join such a group
// (the system's rule; the daemon binds as the user it was started as, root when the system
// starts it), and the group is formed only on a port that no other socket listens on: a server
// already listening there keeps the port to itself, as with one socket.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Socket;

class ServerSocket {
public:
    // How binding is retried: attempts in all, and what to do between two attempts (sleep).
    struct BindRetry {
        int attempts;
        std::function<void(int failedAttempt)> pause;
        static BindRetry standard();  // 600 attempts, one second apart
    };

    // Listens on port (0: a free port chosen by the system, see getPort). Throws
    // "socket() failed", "cannot bind socket to port " + port, or "listen() failed".
    // listenAddress as above ("" or "*": every address); one that is not a numeric address
    // throws "invalid listen address " + the text.
    // listeners (at least 1) is the number of listening sockets wanted; fewer are used when
    // the others cannot be bound (one at least, or the constructor throws).
    explicit ServerSocket(int port, const std::string& listenAddress = "", int listeners = 1);
    ServerSocket(int port, const BindRetry& retry, const std::string& listenAddress = "",
                 int listeners = 1);
    // The daemon never destroys its listening sockets; tests and failed set-ups do. Closes
    // every one of them.
    ~ServerSocket();

    // Waits for a connection and returns it (owned by the caller). Throws
    // "accept() failed on port " + port.
    Socket* accept();
    // For several threads that accept at once: makes accepting never wait (accept() must not
    // be used afterwards; waiting is then the callers' business). Returns 0 or the errno.
    // Applies to every listening socket.
    int makeNonBlocking();
    // Lets a connection wait in the system until its first bytes have come (at most about
    // seconds, then it is handed out anyway). Returns 0 or the errno. Every listening socket.
    int deferAcceptUntilData(int seconds);
    // A connection that is ready now on the listening socket number listener (owned by the
    // caller), or null when none is (another thread took it, or it was given up before it was
    // taken, or no descriptor was left for it and it was answered "busy" and closed). Throws
    // as accept().
    Socket* acceptReady(int listener = 0);

    // The port actually bound (the chosen one when 0 was asked for).
    int getPort() const { return port; }
    // The first listening socket (the one accept() takes from).
    int getDescriptor() const { return descriptor; }
    // The listening sockets: their number, and the descriptor of number listener (0: the
    // first) or -1 beyond them.
    int listenerCount() const { return static_cast<int>(siblings.size()) + 1; }
    int getDescriptor(int listener) const;

    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

private:
    void open(const BindRetry& retry, const std::string& listenAddress, int listeners);
    // Takes a pending connection of listening with the spare descriptor and answers it "busy";
    // false when that was not possible either.
    bool refuseWithSpare(int listening);

    int port;                   // as asked for, then as bound
    int descriptor;             // the (first) listening descriptor
    std::vector<int> siblings;  // the further listening descriptors of the same port
    int spare = -1;             // held open to be given up when no other descriptor is left
    std::mutex spareLock;
};
