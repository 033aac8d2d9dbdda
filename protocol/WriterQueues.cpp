// The writer queues and the set-up of the services after a configuration load. Untrusted input:
// the writer label a client names ("setWriter"), only compared with the labels. Failures: a full
// queue, no suitable writer, an unknown label; the set-up logs a store that cannot be built.
#include "protocol/WriterQueues.h"

#include <atomic>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "spool/Store.h"

namespace {

std::atomic<WriterQueues*> currentQueues{nullptr};

// Sets replaced by a reload; only the set-up (no connection open) adds to it.
std::vector<std::unique_ptr<WriterQueues>>& retiredQueues() {
    static auto* retired = new std::vector<std::unique_ptr<WriterQueues>>();
    return *retired;
}

}  // namespace

WriterQueues::WriterQueues(int count)
    : queues(new Queue[count < 1 ? 1 : count]),
      numOfQueues(count < 0 ? 0 : (count > maxWriterSlots ? maxWriterSlots : count)) {}

WriterQueues::~WriterQueues() = default;

int WriterQueues::getRank(int entry) {
    std::lock_guard<std::mutex> guard(setLock);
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

void WriterQueues::removeUnlocked(int entry) {
    for (int i = 0; i < numOfQueues; i++) queues[i].remove(entry);
    jobs.erase(entry);
}

void WriterQueues::describe(const QueuedJob& job) {
    std::lock_guard<std::mutex> guard(setLock);
    jobs[job.entry] = job;
}

std::vector<std::vector<QueuedJob>> WriterQueues::queuedJobs() {
    std::lock_guard<std::mutex> guard(setLock);
    std::vector<std::vector<QueuedJob>> all(static_cast<size_t>(numOfQueues));
    for (int i = 0; i < numOfQueues; i++) {
        for (int entry : queues[i].snapshot()) {
            auto known = jobs.find(entry);
            QueuedJob job;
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
            if (!theConfig().canWrite(i, medium, speed)) continue;
            queues[i].add(entry);
            joined++;
        }
    } catch (Exception* e) {
        // One full queue: the job must not be left standing in the others.
        removeUnlocked(entry);
        throw e;
    }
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
            if (!writerLabel(i).equals(label ? label : "")) continue;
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
        if (theConfig().canWrite(i, medium, speed)) count++;
    }
    return count;
}

WriterQueues* theWriterQueues() {
    return currentQueues.load();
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
        queues.remove(entry);
        throw e;
    }
}

void setUpServices() {
    Config& config = theConfig();
    if (config.getErrorLevel() >= Config::errorFatal) return;

    // No job waits in or holds a queue of the old set: this runs while no connection is open.
    // The status pages may still be looking at it, so it is retired rather than destroyed.
    int count = config.writerCount < maxWriterSlots ? config.writerCount : maxWriterSlots;
    WriterQueues* previous = currentQueues.exchange(new WriterQueues(count));
    if (previous != nullptr) retiredQueues().emplace_back(previous);
    theLog().print(5, temp.append("numOfQueues = ").append(count));

    // The previous store goes first: it must not count the spool while the new one does.
    setTheStore(nullptr);
    Store::setWriterProbe(someWriterShortOfData);
    try {
        setTheStore(new Store());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, e->text.cStr());
    }
    setTheAccounts(nullptr);
    setTheAccounts(new Accounts());
}
