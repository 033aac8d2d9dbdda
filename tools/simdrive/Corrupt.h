// The verify-difference fault: one byte of a written range is flipped so that a comparison with
// the source finds a difference. When the range holds an ISO 9660 volume the byte lies inside
// the data of its largest file (not in padding or directory records, which a comparison of files
// would never look at); otherwise in the middle of the range.
// Untrusted input: the disc bytes (directory records are bounds-checked against the range).
#pragma once

#include <sys/types.h>

namespace sim {

// Flips one byte of the length bytes written at start (byte offsets in the disc file fd).
// False when the disc file could not be read or written.
bool flipDataByte(int fd, off_t start, long long length);

}  // namespace sim
