// A mutex the thread-safety analysis knows (the standard one carries no annotations), and the
// guard that holds it for a scope. Fields it protects say so with GUARDED_BY.
// No untrusted input; nothing fails but the standard mutex itself.
#pragma once

#include <mutex>

#include "foundation/ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    std::mutex mutex;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~MutexLock() RELEASE() { mutex.unlock(); }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex;
};
