// The text of the installation's small web files (pages, their side files), read once by each
// thread and kept while the file stays the same: the same inode, size, modification and change
// time. A busy page then costs one stat() per file instead of an open, reads and a close, and
// no thread waits for another's lock. Each thread keeps its own copies, so none is shared.
// Untrusted input: the path (the callers' own, below the web root). Failures: a file that cannot
// be read is reported false, as a read would; nothing is kept for it, nor for a file changed in
// the last seconds (the file system's times are too coarse to tell two quick changes apart).
#pragma once

#include <ctime>
#include <string>

namespace FileCache {
// Files larger than this are read each time and never kept.
constexpr size_t maxFileBytes = 256 * 1024;
// Files kept by one thread at most; a thread that reaches it starts afresh.
constexpr size_t maxFiles = 64;

// Appends the whole file at path to text and sets modified to its modification time, as
// reading it would; false (text unchanged or partly appended) when it cannot be read.
bool read(const std::string& path, std::string& text, time_t& modified);
}  // namespace FileCache
