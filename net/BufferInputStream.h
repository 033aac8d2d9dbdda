// An input stream over bytes that are already in memory (a part of an upload held back for a
// comparison, for example), so they can be handed to code that consumes an InputStream.
// Untrusted input: the bytes, only copied. It never fails; after its bytes it is at end of input.
#pragma once

#include "net/InputStream.h"

class BufferInputStream : public InputStream {
public:
    // Copies length bytes of data.
    BufferInputStream(const char* data, int length);

    // Hands out the held bytes once; afterwards reports end of input (0).
    int fill() override;

private:
    bool delivered;  // the held bytes have been made readable
};
