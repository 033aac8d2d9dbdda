// What the server knows about the medium in one writer. One record lives beside each writer
// slot; the cdrecord and cdrdao output parsers and the medium inspection fill it step by step,
// and it outlives the single tool runs, so that what one run learnt (block counts, the
// multi-session pair, the single-session flag) steers the later decisions of the same job.
// Plain data: no locking here; the record belongs to the thread that holds the writer slot.
#pragma once

#include "foundation/String.h"

struct MediumRecord {
    int blankState = -1;           // 1 blank, 0 not blank, -1 unknown
    int totalBlocks = 0;           // capacity of the medium in blocks
    int freeBlocks = 0;            // free blocks before this write
    int remainingBlocks = 0;       // free blocks left after the planned write
    int sectorSize = 2048;         // bytes per block
    int imageSize = 0;             // image size in 2048-byte extents (from mkisofs)
    int singleSession = 0;         // 1: the last write closed the disc (single session)
    int erasable = 0;              // 1: rewritable medium
    int extentsWritten = 0;        // KB written by mkisofs
    int firstTrackIsData = 0;      // 1: track 1 of a copy source is a data track
    int lastSessionStart = -1;     // first number of the multi-session pair; -1 unknown
    int nextWritableAddress = -1;  // second number of the multi-session pair; -1 unknown
    int manufacturerIndex = -2;    // from the ATIP
    String mediumType{"CD-R"};     // "CD-R", "CD-RW" or a DVD type
    String preparerId{""};         // preparer field of the last session's ISO header
    int writeSpeed = 1;            // speed announced by cdrecord when writing starts; never 0

    // Back to the values of a writer whose medium is not yet known (start of a medium wait).
    void reset() { *this = MediumRecord(); }
};
