// The web side's byte reader of a connection: a buffer of at least 4096 bytes over the socket's
// descriptor with a mark that lets the request parser look ahead and step back. Reads bytes from
// the network peer (untrusted; only copied). End of input and read errors are both -1.
#pragma once

#include <memory>

class RequestInputStream {
public:
    // Reads from descriptor (not owned).
    explicit RequestInputStream(int descriptor, int capacity = 4096);
    ~RequestInputStream();

    // The next byte as 0..255, or -1 at end of input.
    int read();
    // Remembers the read position; up to readLimit bytes may be read before reset() gives up.
    void mark(int readLimit);
    // Steps back to the mark, or drops it when more than the limit was read since. Returns the
    // number of bytes read since the mark (0 without a mark).
    int reset();
    // 1 when a byte can be read without waiting (or the wait failed), 0 after ms milliseconds.
    // Bytes that have arrived are taken into the buffer on the way.
    int waitReadable(int milliseconds);

    // Bytes buffered and not yet read.
    int available() const { return fillLevel - position; }

    RequestInputStream(const RequestInputStream&) = delete;
    RequestInputStream& operator=(const RequestInputStream&) = delete;

private:
    void makeRoom();
    bool fillArrived();
    void grow(int newCapacity);

    int descriptor;                  // read from, not owned
    std::unique_ptr<char[]> buffer;  // owned
    int capacity;                    // size of buffer; grows for a large mark limit
    int fillLevel;                   // bytes of buffer that hold data
    int position;                    // next byte to hand out
    int markPosition;                // -1 = no mark
    int markLimit;                   // bytes that may be read after the mark
};
