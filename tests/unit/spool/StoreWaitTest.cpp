// The store asks for a session slot through the requester's wait, not through a connection: the
// wait sees the waiting list with the connection in it and the rank that is a turn; a wait the
// client cancelled ends with "Waiting for session cancelled." and leaves nothing behind, so the
// next requester finds the list as before and gets its session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/StoreTestFixture.h"

namespace {

using store_test::SpoolFixture;
using store_test::thrownText;

class StoreWaitTest : public SpoolFixture {};

TEST_F(StoreWaitTest, TheWaitSeesTheListAndACancelledWaitLeavesNothingBehind) {
    Store& store = buildStore();
    std::vector<int> seenRanks;
    int seenMaxRank = -1;
    Store::Requester cancelling{41, [&](Queue& queue, int maxRank) {
                                    seenRanks.push_back(queue.getRank(41));
                                    seenMaxRank = maxRank;
                                    return true;
                                }};
    EXPECT_EQ(thrownText([&] { store.createSession(cancelling, "anna", "first", true); }),
              "Waiting for session cancelled.");
    EXPECT_EQ(seenRanks, std::vector<int>{0});
    EXPECT_EQ(seenMaxRank, 2);  // three open sessions: ranks 0, 1 and 2 have their turn

    bool waited = false;
    Store::Requester patient{42, [&](Queue& queue, int) {
                                 waited = true;
                                 // The cancelled connection left the list: this one is first.
                                 EXPECT_EQ(queue.getRank(41), Queue::notQueued);
                                 return queue.getRank(42) != 0;
                             }};
    std::unique_ptr<Session> session(store.createSession(patient, "anna", "second", true));
    ASSERT_TRUE(session);
    EXPECT_TRUE(waited);
    EXPECT_STREQ(session->getID().cStr(), "anna-second");
}

}  // namespace
