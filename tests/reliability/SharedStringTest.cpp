// Strings that several threads read at once (configuration values read by page threads): the
// first cStr() of each is raced by four threads, which must all get the one C string it keeps.
// A cache built without care hands out different copies (and leaks all but one); the
// ThreadSanitizer build (scripts/test --tsan) reports the race itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/String.h"
#include "tests/integration/Harness.h"

namespace {

TEST(SharedStringTest, ThreadsReadingAFreshStringAtOnceAllGetItsOneCString) {
    const int rounds = 1000;
    const int readers = 4;
    const std::string text(200, 'v');
    int mismatches = 0;
    for (int round = 0; round < rounds; round++) {
        String shared(text.c_str());
        std::atomic<int> ready{0};
        std::vector<const char*> seen(readers, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; i++) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < readers) {
                }
                seen[i] = shared.cStr();
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (const char* got : seen) {
            if (got != shared.cStr() || std::strcmp(got, text.c_str()) != 0) mismatches++;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << rounds * readers << " reads";
    riz_test::reportFigures("shared strings: " + std::to_string(rounds * readers) +
                            " first reads by " + std::to_string(readers) + " threads at once, " +
                            std::to_string(mismatches) + " got another copy");
}

}  // namespace
