// Every thread of the server is an object derived from Thread: start() runs run() in a detached
// POSIX thread and deletes the object when run() returns. currentThread() is the identity used
// for writer-slot ownership, the own-thread test of replies and the log's thread numbers.
#pragma once

#include <pthread.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RIZ_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RIZ_SANITIZED_BUILD 1
#endif
#endif

class Thread {
public:
    Thread();
    virtual ~Thread();
    virtual void run() {}

    // Starts a detached thread running t->run(); the thread deletes t afterwards. Returns false
    // (and leaves t with the caller) when the thread cannot be created.
    static bool start(Thread* t);
    // The calling thread's object, or null while no Thread object exists.
    static Thread* currentThread();
    // After the daemon's fork: gives the main thread an object numbered with the new process id.
    static void registerMainThread(int processId);
    static int liveCount();

    // The stack every started thread gets. The deepest paths (the recursive walks of upload
    // trees and session directories, the page builders with their 64 KiB buffers) use well
    // under a quarter of it; an idle connection's thread reserves no more than this. The
    // environment variable RIZEDEZUV_THREAD_STACK_KB (at least 64) sets another size, for
    // measuring how much the paths take.
    static constexpr size_t defaultStackBytes = 1024 * 1024;
    static constexpr size_t sanitizedStackBytes = 8 * 1024 * 1024;
#ifdef RIZ_SANITIZED_BUILD
    static constexpr bool sanitized = true;
#else
    static constexpr bool sanitized = false;
#endif
    static size_t stackBytes();

    int getNumber() const {
        return number;
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    static void* trampoline(void* arg);

    pthread_t identity;
    int number;
};
