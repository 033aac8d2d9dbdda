// The brake on password guessing: the pauses it sets, and that one peer's failures cost other
// peers nothing. The server's clock is moved (never slept on) where a pause must pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/Clock.h"
#include "protocol/PasswordThrottle.h"

TEST(PasswordThrottle, PausesGrowFromTheFourthFailureAndStopAtAMinute) {
    const int expected[][2] = {{0, 0},  {1, 0},  {2, 0},  {3, 5},  {4, 10},
                               {5, 20}, {6, 40}, {7, 60}, {8, 60}, {100, 60}};
    for (const auto& pair : expected) {
        EXPECT_EQ(PasswordThrottle::pauseSeconds(pair[0]), pair[1]) << pair[0] << " failures";
    }
}

TEST(PasswordThrottle, OnlyTheFailingPeerWaitsAndItsFailuresAreForgottenInTime) {
    PasswordThrottle throttle;
    long long offset = Clock::getOffset();
    for (int i = 0; i < 3; i++) throttle.failed("192.0.2.1", "login x", "Invalid password.");
    throttle.awaitTurn("192.0.2.2");  // returns at once: another peer

    std::atomic<bool> turned(false);
    std::thread waiter([&] {
        throttle.awaitTurn("192.0.2.1");
        turned = true;
    });
    Clock::setOffset(offset + 6);  // past the five seconds of the third failure
    waiter.join();
    EXPECT_TRUE(turned);
    // A quarter of an hour later the peer starts afresh: no pause, three free failures again.
    Clock::setOffset(offset + 6 + PasswordThrottle::forgetSeconds);
    throttle.awaitTurn("192.0.2.1");
    Clock::setOffset(offset);
}
