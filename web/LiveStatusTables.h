// The live tables of the status page: one row per writer with its stage, a progress bar,
// speed, time left, FIFO fill and the job that holds it ("<!-- progress -->"), and the jobs
// waiting for each writer ("<!-- queues -->"). The page's script (status.js) updates the same
// cells from /status.json every 2 seconds; the ids and classes here are what it looks for.
// Untrusted input: user names, peer texts, writer labels and the media a job asks for are
// HTML-escaped. Nothing here fails.
#pragma once

#include <string>

#include "web/StatusSnapshot.h"

namespace LiveStatusTables {
// "hh:mm:ss" (or "mm:ss" below an hour) of a duration; negative counts as 0.
std::string duration(long long seconds);
std::string renderProgress(const StatusSnapshot& snapshot);
std::string renderQueues(const StatusSnapshot& snapshot);
}  // namespace LiveStatusTables
