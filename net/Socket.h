// One accepted TCP connection. It owns two independent readers of the same descriptor: the
// request reader of the web side and the line input stream of the command protocol; bytes one
// of them has taken are never seen by the other. Destroying it closes the connection gracefully.
// Untrusted input: everything the peer sends (only buffered here). Writes never raise SIGPIPE;
// a failed write shows as a short count.
#pragma once

#include <ctime>

#include "foundation/String.h"

struct sockaddr;

class InputStream;
class RequestInputStream;

class Socket {
public:
    // Wraps an accepted descriptor (owned): request reader of 4096 bytes, input stream of 16384.
    // A negative descriptor gives a socket without a connection.
    explicit Socket(int descriptor);
    // Shuts down the sending side, discards what the peer still sends (each wait at most 10 s)
    // until it closes or goes quiet, then closes the descriptor.
    virtual ~Socket();

    // Ends the sending side now, so the peer sees the end of the answer before the close,
    // which then only drains and closes. Nothing can be written afterwards.
    void shutdownOutput();
    // Ends the sending side and hands the descriptor over (owned by the caller from here on,
    // which must drain and close it, see SocketCloser); the socket is without a connection
    // afterwards. -1 for a socket that does not own its descriptor.
    int handOverForClosing();

    // How long a write may wait for the peer to take bytes (of the server's clock): a peer that
    // takes nothing for this long counts as gone.
    static constexpr int writeTimeoutSeconds = 60;

    // Writes all bytes, continuing after partial and interrupted writes. Returns the number
    // written, less than length when the connection failed or the peer took nothing for
    // writeTimeoutSeconds; every later write then fails at once (writeFailed()).
    virtual int write(const char* bytes, int length);
    // True once a write has failed or timed out.
    bool writeFailed() const { return outputFailed; }
    // Ends both directions at once: a read waiting on the connection in another thread sees the
    // end of input, a write fails. For a peer found gone.
    void shutdownBoth();

    // The peer's address (dotted for IPv4), recorded at accept or asked for once it is needed,
    // then kept; "unknown" while it could not be found.
    const String& getPeerAddress();
    // The peer's address: the one recorded at accept (rememberPeer), else asked for now. True
    // when it is known (IPv4, or IPv6 with an IPv4 peer shown dotted), with address and port.
    bool getPeerName(String& address, int& port);
    // Records the address accept returned, so it is known even after the peer has gone.
    void rememberPeer(const struct sockaddr* address, unsigned length);
    // Switches on TCP keep-alive, probing after two minutes of silence, so a vanished peer is
    // noticed within about four more. Returns 0, or the errno of the failure.
    int setKeepAlive();
    // Sends every write at once (no waiting for the peer's acknowledgement of earlier small
    // segments, which its delayed ACK holds back). Returns 0, or the errno of the failure.
    int setNoDelay();

    int getDescriptor() const { return descriptor; }
    RequestInputStream* getRequestReader() const { return requestReader; }
    // Made on first use: a web request never needs the command protocol's 16 KiB buffer.
    InputStream* getInputStream() const;

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

protected:
    // For a derived socket that speaks over another socket's descriptor: no request reader, the
    // given input stream (owned), and the descriptor is neither shut down nor closed here.
    Socket(int descriptor, InputStream* inputStream);
    // Replaces the input stream (owned; the previous one is deleted), for a derived socket
    // whose reader exists only once its connection is set up.
    void setInputStream(InputStream* stream);
    // For derived writers: the deadline of a write that made progress now, and the mark of a
    // failed one.
    static time_t nextWriteDeadline();
    void markWriteFailed() { outputFailed = true; }

private:
    void closeGracefully();

    int descriptor;                     // the connection; -1 for none
    RequestInputStream* requestReader;  // web side reader, owned, or null
    mutable InputStream* inputStream;   // command protocol reader, owned, or null
    mutable bool inputStreamDue;        // the reader is still to be made on first use
    String peerAddress;                 // "unknown" until the address is found
    bool peerFound;                     // peerAddress holds the peer's address
    int peerPort = 0;                   // the peer's port once peerFound
    bool outputShut;                    // shutdownOutput() was called
    bool ownsDescriptor;                // close the descriptor on destruction
    bool outputFailed = false;          // a write failed or timed out: the peer is gone
};
