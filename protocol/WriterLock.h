// The lock of a writer for as long as anything uses it: taken when a job reserves the writer,
// held by the daemon while the job runs and by every tool the job starts (the child inherits the
// lock as its descriptor 3), so a tool that outlives the daemon (a write left running when the
// daemon was killed) keeps the writer locked until it ends. A daemon started again sees the
// lock and waits for the writer instead of writing on a disc that is being written.
// The lock is an flock on a file per writer in the log directory, named after the writer's device.
// Untrusted input: none (the device names come from the configuration). Failures: a lock file
// that cannot be opened leaves the writer usable without a lock (logged).
#pragma once

class ConfigSnapshot;

namespace writerLocks {

enum class Outcome { taken, busy, unavailable };

// Takes the lock of writer index (a slot index) for the calling job, in the log directory of
// settings and named after the device of its writer record there; busy while another process
// holds it. Taking a lock that is already held by this process is "taken".
Outcome take(const ConfigSnapshot& settings, int index);
// Gives the lock of writer index up (closes the daemon's descriptor; children still running
// keep it).
void drop(int index);
// The daemon's descriptor of the lock of writer index, or -1.
int descriptor(int index);
// The lock file of writer index (for messages).
const char* fileName(int index);

}  // namespace writerLocks
