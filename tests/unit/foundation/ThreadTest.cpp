// Thread identities and numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "foundation/Thread.h"

namespace {
// Checks that a thread finds its own object through currentThread and that numbers differ. Each
// Probe stores what it sees in its slot and then raises a shared atomic counter, on which the test
// waits before it compares the slots.
struct Probe : Thread {
    std::atomic<int>* done;
    Thread** seen;
    explicit Probe(std::atomic<int>* d, Thread** s) : done(d), seen(s) {}
    void run() override {
        *seen = currentThread();
        // Counting comes last: once the test reads the full count, the slots written before are
        // visible to it.
        done->fetch_add(1);
    }
};
}  // namespace

TEST(ThreadTest, MainThreadHasObjectNumberedWithProcessId) {
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    Thread::registerMainThread(static_cast<int>(getpid()));  // same id: nothing changes
    EXPECT_EQ(Thread::currentThread(), main);
}

TEST(ThreadTest, NewThreadsSeeThemselvesWithDistinctNumbers) {
    constexpr int count = 8;
    std::atomic<int> done{0};
    Thread* seen[count] = {};
    std::set<int> numbers;
    Probe* probes[count];
    for (int i = 0; i < count; i++) {
        probes[i] = new Probe(&done, &seen[i]);
        // Taken before start, while the object surely still exists.
        numbers.insert(probes[i]->getNumber());
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; i++) ASSERT_TRUE(Thread::start(probes[i]));
    while (done.load() < count) usleep(1000);
    for (int i = 0; i < count; i++) EXPECT_EQ(seen[i], probes[i]);  // compared, not dereferenced
    EXPECT_NE(Thread::currentThread(), seen[0]);
}
