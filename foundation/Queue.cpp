// The first-come, first-served queue of connection or job numbers. No untrusted input; the only
// failure is a full queue.
#include "foundation/Queue.h"

#include <cstring>

#include "foundation/Exception.h"

// Keeps the numbers packed in arrival order at the front of one array, so that an index is a rank;
// each operation holds the mutex for its whole scan or change.
Queue::Queue() : entries(new int[defaultCapacity]), count(0), capacity(defaultCapacity) {}

Queue::~Queue() = default;

void Queue::add(int entry) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (count < capacity) {
            entries[count++] = entry;
            return;
        }
    }
    throw new Exception("too many users at the same time");
}

int Queue::getRank(int entry) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] == entry) return i;
    }
    // This value equals the default capacity, one above the highest possible rank, 999.
    return notQueued;
}

void Queue::remove(int entry) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] != entry) continue;
        // With count 4 and i 1, two ints move down a place; for the last entry the length is 0.
        std::memmove(&entries[i], &entries[i + 1], sizeof(int) * (count - i - 1));
        count--;
        return;
    }
}

std::vector<int> Queue::snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::vector<int>(entries.get(), entries.get() + count);
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
}
