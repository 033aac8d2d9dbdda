// An input stream over bytes already in memory. Untrusted input: those bytes, only copied.
#include "net/BufferInputStream.h"

#include <cstring>

BufferInputStream::BufferInputStream(const char* data, int length)
    : InputStream(-1, length), delivered(false) {
    if (capacity > 0) std::memcpy(buffer.get(), data, capacity);
}

int BufferInputStream::fill() {
    if (position == fillLevel) position = fillLevel = 0;
    // The bytes are handed out once: a stream that started over would repeat an upload's data.
    if (delivered || capacity == 0) return 0;
    delivered = true;
    fillLevel = capacity;
    return capacity;
}
