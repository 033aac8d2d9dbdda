// The writer queues: one first-come, first-served queue per writer, in the order of the writer
// table of the configuration they serve (the server context builds a new set after every
// configuration load). A job enters the queues of every writer that can do it (or the queue of
// the writer the client named), waits to stand at the head of one, and takes that writer.
// Lock order: the set lock, then a per-writer queue's own mutex.
// No untrusted input except the writer label a client names, which is only compared.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Queue.h"
#include "protocol/WriterSlots.h"

class Config;
class Server;

// Who stands in a queue, for the status pages (copied when the job entered the queues).
struct QueuedJob {
    int entry = 0;         // the queue entry (connection or worker number)
    int connectionId = 0;  // the connection whose job it is
    std::string user;      // the connection's account name ("" when unknown)
    std::string peer;      // its peer address
    std::string medium;    // the medium the job asks for, or the writer label it named
    long long since = 0;   // when it entered the queues (server clock)
};

class WriterQueues : public Queue {
public:
    // numOfQueues empty queues (at most maxWriterSlots) for the writers of config, which must
    // outlive the queues.
    WriterQueues(const Config& config, int numOfQueues);
    ~WriterQueues() override;

    // The best rank of entry over all writers' queues; notQueued when it is in none.
    int getRank(int entry) override;
    // Removes entry from every writer's queue.
    void remove(int entry) override;

    // Adds entry to the queue of every writer that canWrite medium at speed; returns how many.
    // Throws "No " + speed + "x " + medium + " writer available!" when none can, or "too many
    // users at the same time"; after a throw no queue holds the entry.
    int addToQueues(int entry, const char* medium, int speed);
    // Adds entry to the queue of every writer whose label is label (exact case); returns how
    // many. Throws "Writer \"" + label + "\" not available!" (or a full queue's error); after a
    // throw no queue holds the entry.
    int addToWriterQueue(int entry, const char* label);
    // Chooses the first writer at whose queue head entry stands and removes entry from every
    // other queue. Returns that writer's index, or -1 (entry then stands in no queue).
    int takeQueue(int entry);
    // The number of writers that canWrite medium at speed, counted under the set lock.
    int countWriters(const char* medium, int speed);

    // Keeps who entry is until it is removed from the queues.
    void describe(const QueuedJob& job);
    // Per writer, the jobs in its queue in their order (head first).
    std::vector<std::vector<QueuedJob>> queuedJobs();

    int getNumOfQueues() const { return numOfQueues; }
    // The queue of writer index (for the status pages and tests).
    Queue& writerQueue(int index) { return queues[index]; }

private:
    void removeUnlocked(int entry);

    const Config& configuration;      // whose writer records say which writer can do a job
    std::mutex setLock;               // guards the whole set
    std::unique_ptr<Queue[]> queues;  // one per writer
    std::map<int, QueuedJob> jobs;    // who the entries are; guarded by setLock
    int numOfQueues;
};

// Enters entry into the queues the connection's options ask for: the writer named by the
// option `writer` when it is set, otherwise every writer for the options `medium` and `speed`.
// Throws as addToWriterQueue / addToQueues.
int enterWriterQueues(Server& connection, WriterQueues& queues, int entry);
