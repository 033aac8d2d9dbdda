// Thread objects, their numbers and the calling thread's identity.
#include "foundation/Thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {
// Built on first use so that any static constructor may create threads or ask for the current one.
struct ThreadRegistry {
    std::mutex countLock;  // guards the changes of liveCount and counter
    // Read without the lock by currentThread, which every log line asks: a lock there would be
    // taken by all connection threads for each request.
    std::atomic<int> liveCount{0};
    int counter;
    pthread_key_t key;
    Thread* mainThread = nullptr;

    ThreadRegistry() : counter(static_cast<int>(getpid())) { pthread_key_create(&key, nullptr); }
};

ThreadRegistry& registry() {
    static ThreadRegistry* instance =
        new ThreadRegistry();  // never destroyed: threads outlive exit
    return *instance;
}

// The main thread's object, made during static initialisation (which runs in the main thread).
struct MainThreadSetup {
    MainThreadSetup() {
        ThreadRegistry& r = registry();
        if (!r.mainThread) {
            r.mainThread = new Thread();
            pthread_setspecific(r.key, r.mainThread);
        }
    }
} mainThreadSetup;
}  // namespace

Thread::Thread() : identity(pthread_self()), number(0) {
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.countLock);
    r.liveCount++;
    number = r.counter++;
}

Thread::~Thread() {
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.countLock);
    r.liveCount--;
}

void* Thread::trampoline(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    ThreadRegistry& r = registry();
    pthread_setspecific(r.key, self);
    self->identity = pthread_self();
    int pid = static_cast<int>(getpid());
    if (r.mainThread && pid != r.mainThread->number) self->number = pid;
    self->run();
    delete self;
    pthread_setspecific(r.key, nullptr);
    return nullptr;
}

size_t Thread::stackBytes() {
    // The sanitizers keep their own records on the stack and need several times the room.
    static const size_t bytes = [] {
        const char* wanted = std::getenv("RIZEDEZUV_THREAD_STACK_KB");
        long kilobytes = wanted ? std::atol(wanted) : 0;
        if (kilobytes >= 64) return static_cast<size_t>(kilobytes) * 1024;
        return sanitized ? sanitizedStackBytes : defaultStackBytes;
    }();
    return bytes;
}

bool Thread::start(Thread* t) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, stackBytes());
    pthread_t id;
    int failed = pthread_create(&id, &attributes, &Thread::trampoline, t);
    pthread_attr_destroy(&attributes);
    if (failed != 0) return false;
    pthread_detach(id);
    return true;
}

Thread* Thread::currentThread() {
    ThreadRegistry& r = registry();
    if (r.liveCount.load() == 0) return nullptr;
    return static_cast<Thread*>(pthread_getspecific(r.key));
}

int Thread::liveCount() {
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.countLock);
    return r.liveCount;
}

void Thread::registerMainThread(int processId) {
    ThreadRegistry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.countLock);
        if (r.liveCount != 1 || !r.mainThread || processId == r.mainThread->number) return;
    }
    delete r.mainThread;
    {
        std::lock_guard<std::mutex> guard(r.countLock);
        r.counter = processId;
    }
    r.mainThread = new Thread();
    pthread_setspecific(r.key, r.mainThread);
}
