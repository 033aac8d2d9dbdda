// The writer queues. Untrusted input: the writer label a client names ("setWriter"), only
// compared with the labels. Failures: a full queue, no suitable writer, an unknown label.
#include "protocol/WriterQueues.h"

#include <vector>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

// A count of 0 or less still allocates one Queue but leaves numOfQueues at 0, so the loops below
// visit nothing; a count of 25 is served as maxWriterSlots, that is 20. Queue i belongs to writer
// record i throughout.
WriterQueues::WriterQueues(const Config& config, int count)
    : configuration(config),
      queues(new Queue[count < 1 ? 1 : count]),
      numOfQueues(count < 0 ? 0 : (count > maxWriterSlots ? maxWriterSlots : count)) {}

WriterQueues::~WriterQueues() = default;

int WriterQueues::getRank(int entry) {
    std::lock_guard<std::mutex> guard(setLock);
    // Starting from notQueued gives the right answer for an entry in no queue, and relies on
    // notQueued being larger than any real rank. Ranks 3, notQueued and 1 give 1.
    int best = notQueued;
    for (int i = 0; i < numOfQueues; i++) {
        int rank = queues[i].getRank(entry);
        theLog().debug("WriterQueues", "getRank queue = %d rank = %d", i, rank);
        if (rank < best) best = rank;
    }
    return best;
}

void WriterQueues::remove(int entry) {
    std::lock_guard<std::mutex> guard(setLock);
    removeUnlocked(entry);
}

// The caller must already hold setLock. The mutex is not recursive, so the catch blocks below,
// which run under the lock, have to use this instead of remove().
void WriterQueues::removeUnlocked(int entry) {
    for (int i = 0; i < numOfQueues; i++) queues[i].remove(entry);
    jobs.erase(entry);
}

void WriterQueues::describe(const QueuedJob& job) {
    std::lock_guard<std::mutex> guard(setLock);
    // A second description for the same entry replaces the first.
    jobs[job.entry] = job;
}

std::vector<std::vector<QueuedJob>> WriterQueues::queuedJobs() {
    std::lock_guard<std::mutex> guard(setLock);
    std::vector<std::vector<QueuedJob>> all(static_cast<size_t>(numOfQueues));
    for (int i = 0; i < numOfQueues; i++) {
        for (int entry : queues[i].snapshot()) {
            auto known = jobs.find(entry);
            QueuedJob job;
            // An entry that was queued without a description is still listed, with default fields
            // and just its number.
            if (known != jobs.end()) job = known->second;
            job.entry = entry;
            all[static_cast<size_t>(i)].push_back(std::move(job));
        }
    }
    return all;
}

int WriterQueues::addToQueues(int entry, const char* medium, int speed) {
    std::lock_guard<std::mutex> guard(setLock);
    int joined = 0;
    try {
        for (int i = 0; i < numOfQueues; i++) {
            if (!configuration.canWrite(i, medium, speed)) continue;
            queues[i].add(entry);
            joined++;
        }
    } catch (Exception* e) {
        // One full queue: the job must not be left standing in the others.
        removeUnlocked(entry);
        throw e;
    }
    // No queue was joined, so none needs undoing here, but the description stays in jobs until
    // remove() is called. Speed 8 and medium "CD-R" give "No 8x CD-R writer available!".
    if (joined == 0) {
        throw new Exception(temp.append("No ")
                                .append(speed)
                                .append("x ")
                                .append(medium ? medium : "")
                                .append(" writer available!"));
    }
    return joined;
}

int WriterQueues::addToWriterQueue(int entry, const char* label) {
    std::lock_guard<std::mutex> guard(setLock);
    int joined = 0;
    try {
        for (int i = 0; i < numOfQueues; i++) {
            // Writers may share a label, and the entry then joins the queue of each; a null label
            // is compared as an empty one.
            if (!writerLabel(configuration.writers[i]).equals(label ? label : "")) continue;
            queues[i].add(entry);
            joined++;
        }
    } catch (Exception* e) {
        removeUnlocked(entry);
        throw e;
    }
    if (joined == 0) {
        throw new Exception(
            temp.append("Writer \"").append(label ? label : "").append("\" not available!"));
    }
    return joined;
}

int WriterQueues::takeQueue(int entry) {
    std::lock_guard<std::mutex> guard(setLock);
    int chosen = -1;
    for (int i = 0; i < numOfQueues; i++) {
        // Once a writer is chosen, the entry leaves the later queues even where it is also at the
        // head. With ranks 2, 0, 0 it leaves queue 0, keeps its place in queue 1 and leaves queue
        // 2. It stays at the head of the chosen queue, and described, until remove() is called.
        if (chosen < 0 && queues[i].getRank(entry) == 0) {
            chosen = i;
        } else {
            queues[i].remove(entry);
        }
    }
    return chosen;
}

int WriterQueues::countWriters(const char* medium, int speed) {
    std::lock_guard<std::mutex> guard(setLock);
    int count = 0;
    for (int i = 0; i < numOfQueues; i++) {
        // Counts by the configuration alone; who stands in the queues plays no part.
        if (configuration.canWrite(i, medium, speed)) count++;
    }
    return count;
}

int enterWriterQueues(Server& connection, WriterQueues& queues, int entry) {
    const ConnectionOptions& options = connection.options;
    bool named = options.writer.length() > 0;
    QueuedJob job;
    job.entry = entry;
    job.connectionId = connection.connectionId;
    job.user = connection.userId.cStr();
    job.peer = connection.peerName.cStr();
    job.medium = named ? options.writer.cStr() : options.medium.cStr();
    job.since = static_cast<long long>(Clock::now());
    // Described first: a status page that sees the entry in a queue also knows who it is.
    queues.describe(job);
    try {
        if (named) return queues.addToWriterQueue(entry, options.writer.cStr());
        return queues.addToQueues(entry, options.medium.cStr(), options.speed);
    } catch (Exception* e) {
        // Needed even though the add calls undo their own queue entries: when no writer matched,
        // they leave the description behind.
        queues.remove(entry);
        throw e;
    }
}
