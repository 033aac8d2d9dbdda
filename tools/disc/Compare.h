// Comparing a session with the disc: an image file sector by sector, or a directory tree file by
// file against the tree of the session's file system. Progress and differences go out through
// a Reporter; a closing line tells how many differences were found.
#pragma once

#include "tools/disc/Iso9660.h"
#include "tools/disc/Reporter.h"
#include "tools/disc/SectorFile.h"

namespace disc {

// How a comparison ended. The verify program ends with it as its exit status, so the numbers
// are fixed (2 and 3 are the program's own: refused arguments, a privilege kept).
enum Outcome {
    outcomeEqual = 0,       // it ran to its end without differences
    outcomeDifferent = 1,   // it ran to its end and found differences
    outcomeCannotRead = 4,  // the device or the session could not be read (no medium, ...)
    outcomeCancelled = 5    // the cancel file appeared
};

// The image file against the disc, sector by sector, from where the image says it was written
// (its root directory's own record names its absolute sector). Announces the image's size as
// the total; a run of differing sectors is one difference. An image that cannot be opened or
// read is outcomeCannotRead.
int compareImage(const SectorReader& device, const char* imagePath, Reporter& reporter);

// Every regular file below the local directory against the file of the same name in the tree
// (local links followed, special files left out, loops and depth bounded). A file missing on the
// medium, of another size or with other bytes is a difference. A directory that cannot be read
// is outcomeCannotRead.
int compareTree(const SectorReader& device, const Tree& tree, const char* directory,
                Reporter& reporter);

}  // namespace disc
