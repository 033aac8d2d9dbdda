// A batch of image sectors laid out as they go to the client of "createImage": every sector's
// "701 sector N" line lies right before its 2048 bytes, so the image builder's output is read
// straight into place and a run of sectors leaves in one write, without copying a sector.
// Untrusted input: the bytes read (only placed, never interpreted here). Privilege: none.
// Failure: read errors are returned as read(2) returns them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

class SectorBatch {
public:
    static constexpr int sectorSize = 2048;

    // Room for `capacity` sectors; the first one read is sector 1.
    explicit SectorBatch(int capacity);

    // Reads what the descriptor has, at most the rest of the batch, into the sectors' places.
    // Returns what read(2) returned; the batch must not be full.
    ssize_t readFrom(int fd);

    // Whether no more can be read before next().
    bool full() const { return filled == static_cast<size_t>(capacity) * sectorSize; }
    // Sectors read whole so far.
    int complete() const { return static_cast<int>(filled / sectorSize); }
    // Bytes read of a sector not yet whole.
    size_t partial() const { return filled % sectorSize; }

    // The bytes of complete sector i (0 is the first of the batch) and its number in the image.
    const char* sector(int i) const { return base() + dataAt(i); }
    long long number(int i) const { return first + i; }
    // Sectors first .. end-1 with their lines, as one piece of the stream.
    const char* spanStart(int first) const { return base() + lineAt(first); }
    size_t spanLength(int first, int end) const {
        return dataAt(end - 1) + sectorSize - lineAt(first);
    }

    // Goes on after the complete sectors: the part of a sector read beyond them becomes the
    // start of the batch's first sector.
    void next();

    SectorBatch(const SectorBatch&) = delete;
    SectorBatch& operator=(const SectorBatch&) = delete;

private:
    static constexpr size_t lineRoom = 32;  // "701 sector " and 20 digits and the line end

    void layOut();
    char* base() const { return buffer.get(); }
    size_t lineAt(int i) const { return offsets[i]; }
    size_t dataAt(int i) const { return offsets[i + 1] - sectorSize; }

    int capacity;
    std::unique_ptr<char[]> buffer;     // lines and sectors, back to back
    std::unique_ptr<size_t[]> offsets;  // offsets[i]: start of sector i's line; [capacity]: end
    long long first = 1;                // number of the batch's first sector
    size_t filled = 0;                  // sector bytes read into the batch
};
