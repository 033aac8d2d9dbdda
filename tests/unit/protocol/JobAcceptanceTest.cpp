// What a job accepts in its writers: a writer's own change stays with that writer and never
// reaches the connection, a change for the whole job reaches every writer (also one with changes
// of its own) and the connection once the job ends, and a job on one writer changes the
// connection's options at once.
#include <gtest/gtest.h>

#include "protocol/JobAcceptance.h"

namespace {

ConnectionOptions refusingBlankDiscs() {
    ConnectionOptions options;
    options.rejectEmptyCD = true;
    options.medium.assign("CD-RW");
    options.acceptKey.assign("old");
    return options;
}

}  // namespace

TEST(JobAcceptanceTest, SeveralWritersKeepTheirOwnChangesAndShareTheJobs) {
    ConnectionOptions options = refusingBlankDiscs();
    JobAcceptance acceptance(options, JobAcceptance::severalWriters);

    acceptance.change(0, [](AcceptanceOptions& o) { o.rejectEmptyCD = false; });
    acceptance.change(0, [](AcceptanceOptions& o) { o.medium = "CD-R"; });
    EXPECT_FALSE(acceptance.forWriter(0).rejectEmptyCD);
    EXPECT_EQ(acceptance.forWriter(0).medium, "CD-R");
    EXPECT_TRUE(acceptance.forWriter(1).rejectEmptyCD);
    EXPECT_EQ(acceptance.forWriter(1).medium, "CD-RW");

    acceptance.change(-1, [](AcceptanceOptions& o) { o.acceptKey = "new"; });
    EXPECT_EQ(acceptance.forWriter(0).acceptKey, "new");
    EXPECT_FALSE(acceptance.forWriter(0).rejectEmptyCD) << "the writer's own change stays";
    EXPECT_EQ(acceptance.forWriter(1).acceptKey, "new");
    EXPECT_STREQ(options.acceptKey.cStr(), "old") << "untouched while the workers run";

    acceptance.writeBack();
    EXPECT_STREQ(options.acceptKey.cStr(), "new");
    EXPECT_TRUE(options.rejectEmptyCD) << "a writer's answer is not the connection's";
    EXPECT_STREQ(options.medium.cStr(), "CD-RW");
}

TEST(JobAcceptanceTest, OneWriterChangesTheConnectionsOptionsAtOnce) {
    ConnectionOptions options = refusingBlankDiscs();
    JobAcceptance acceptance(options, JobAcceptance::oneWriter);
    acceptance.change(2, [](AcceptanceOptions& o) { o.rejectEmptyCD = false; });
    EXPECT_FALSE(options.rejectEmptyCD);
    options.medium.assign("DVD+R");
    EXPECT_EQ(acceptance.forWriter(2).medium, "DVD+R");
    EXPECT_FALSE(acceptance.forWriter(-1).rejectEmptyCD);
}
