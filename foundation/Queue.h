// A first-come, first-served line of numbers (connections or jobs): a fixed array of 1000 entries
// in arrival order with its own mutex. The store's waiting list for sessions is one; the writer
// queues are built from it. No untrusted input: entries are numbers the server assigns.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int defaultCapacity = 1000;
    // Rank reported for an entry that is not in the queue.
    static constexpr int notQueued = 1000;

    Queue();
    virtual ~Queue();

    // Appends entry; throws "too many users at the same time" when the queue is full (the queue
    // is then unchanged).
    virtual void add(int entry);
    // Index of the first entry equal to entry (0 is the head), or notQueued when there is none.
    virtual int getRank(int entry);
    // Removes the first entry equal to entry, moving the later ones forward; nothing when absent.
    virtual void remove(int entry);
    // Number of entries in use.
    int size();
    // The entries in their order, head first.
    std::vector<int> snapshot();

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

private:
    std::mutex mutex;                // guards entries and count
    std::unique_ptr<int[]> entries;  // allocated once with capacity entries
    int count;                       // entries in use
    int capacity;                    // size of entries
};
