// Every thread of the server is an object derived from Thread: start() runs run() in a detached
// POSIX thread and deletes the object when run() returns. currentThread() is the identity used
// for writer-slot ownership, the own-thread test of replies and the log's thread numbers.
#pragma once

#include <pthread.h>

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

    int getNumber() const { return number; }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    static void* trampoline(void* arg);

    pthread_t identity;
    int number;
};
