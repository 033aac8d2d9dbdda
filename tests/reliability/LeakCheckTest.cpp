// The leak checker runs on the daemon: in a build with it (scripts/test --sanitize) a daemon
// that leaked ends its SIGTERM with the checker's report and status 23, which fails every
// end-to-end test (the harness checks the status), while one that did not ends with 0. The
// leak is made on purpose with the test installations' command "testLeak". Other builds skip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool leakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool leakChecked = true;
#else
constexpr bool leakChecked = false;
#endif
#else
constexpr bool leakChecked = false;
#endif

TEST(LeakCheckTest, ADaemonThatLeakedFailsItsEndAndOneThatDidNotEndsWithZero) {
    if (!leakChecked) GTEST_SKIP() << "only a build with the leak checker checks the daemon";
    for (bool leak : {false, true}) {
        SCOPED_TRACE(leak ? "leaked" : "clean");
        riz_test::Harness harness;
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
        ASSERT_TRUE(harness.start()) << harness.lastError();
        auto client = harness.openCommandConnection();
        ASSERT_TRUE(client);
        if (leak) {
            EXPECT_EQ(client->command("testLeak"),
                      (std::vector<std::string>{"OK leaked 4096 bytes"}));
        }
        EXPECT_EQ(client->command("quit").size(), 1u);
        client->close();
        int status = harness.stop();
        std::string report = harness.readFile("daemon.err");
        EXPECT_EQ(status, leak ? 23 : 0) << report;
        EXPECT_EQ(report.find("detected memory leaks") != std::string::npos, leak) << report;
        if (leak) {
            EXPECT_NE(report.find("leakABlock"), std::string::npos) << report;
        }
    }
}

}  // namespace
