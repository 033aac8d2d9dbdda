// Buffered byte input over a descriptor: the command protocol's line reader and the byte source
// of uploads. The bytes come from the network peer (or a local file) and are untrusted; this
// class only copies them. End of input and read errors are both reported as -1 / null.
#pragma once

#include <ctime>
#include <memory>

#include "foundation/Exception.h"

// The secure peer closed its connection: an ordinary end of input ("SSL connection error <n>").
class SecurePeerClosed : public ToolFailure {
public:
    explicit SecurePeerClosed(int code) : ToolFailure("SSL connection error %d", code) {}
};

class InputStream {
public:
    // Reads from descriptor (not owned) in blocks of capacity bytes.
    InputStream(int descriptor, int capacity);
    virtual ~InputStream();

    // Refills the buffer: resets it when everything was consumed, then reads into its free part.
    // Returns the system read's result (bytes added, 0 at end of input, -1 on error).
    virtual int fill();

    // The next byte as 0..255, or -1 at end of input. SecurePeerClosed from fill() is turned
    // into -1; other exceptions pass on.
    int read();
    // Copies up to length bytes into bytes+offset: what the buffer holds, or one refill's worth.
    // Returns the count, or -1 at end of input.
    int read(char* bytes, int offset, int length);
    // Consumes up to n bytes; returns how many were skipped (fewer only at end of input).
    long long skip(long long n);
    // Reads up to a newline (not stored), size-1 bytes or end of input, and NUL-terminates.
    // Returns null when end of input comes before any byte, otherwise buffer. A line of
    // exactly size-1 bytes takes its newline (or "\r\n") along, so it stays one line.
    char* readLine(char* buffer, int size);

    // One refill, keeping what is buffered: the bytes added, 0 or less at end of input (or when
    // the buffer is full).
    int fillSome() { return refill(); }
    // The next byte as read() gives it, left in the stream (-1 at end of input).
    int peek();
    // True when the buffered bytes hold a whole line for readLine(buffer, size): a newline
    // among the first size bytes, or size bytes in all (readLine stops after size-1 and looks
    // at one more). Reads nothing.
    bool holdsLine(int size) const;

    // While a deadline (a time of the server's clock) is set, a read that has to wait for the
    // peer waits at most until then; past it the read reports end of input and deadlinePassed()
    // is true until the deadline is set again or cleared.
    void setDeadline(time_t when) {
        deadline = when;
        deadlineHit = false;
    }
    void clearDeadline() { setDeadline(0); }
    bool deadlinePassed() const { return deadlineHit; }
    // Waits until bytes are buffered or the descriptor has input, at most until when (server
    // clock). False, and deadlinePassed() true, when that time came first.
    bool waitForInput(time_t when);

    // Bytes buffered and not yet read.
    int available() const { return fillLevel - position; }
    int getDescriptor() const { return descriptor; }
    // True when bytes are buffered or the descriptor has input (or its end) ready now.
    bool moreWaiting() const;

    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

protected:
    void takeLineEnd(bool afterReturn);
    // Calls fill() with the end-of-SSL-connection rule of read().
    int refill();
    // Waits for the descriptor to be ready for events, until the deadline when one is set. False
    // (and deadlinePassed() true) when the deadline came first.
    bool awaitReady(short events);

    int descriptor;                  // read from, not owned; -1 for a stream without one
    std::unique_ptr<char[]> buffer;  // owned block buffer
    int capacity;                    // size of buffer
    int position;                    // next byte to hand out
    int fillLevel;                   // bytes of buffer that hold data
    time_t deadline = 0;             // server-clock limit of waits for input; 0: none
    bool deadlineHit = false;        // a wait ended at the deadline
};
