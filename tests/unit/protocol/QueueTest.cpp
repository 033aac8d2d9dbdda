// The first-come, first-served queue and the writer queues built from it: a full queue, ranks,
// removal, the choice of a writer at the head of several queues, which writers a job may wait
// for (medium, speed, read-only drives, labels) and that a refused job stands in no queue.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Queue.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "protocol/WriterQueues.h"
#include "spool/Store.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

// A rank counts the entries ahead of a value's first match, starting at 0, and notQueued stands
// for a value that is nowhere in the queue.
TEST(QueueTest, ArrivalOrderRanksAndRemoval) {
    Queue queue;
    EXPECT_EQ(queue.getRank(7), Queue::notQueued);
    // The 7 goes in twice on purpose: duplicates keep separate places, so 9 has rank 3, not 2.
    for (int entry : {7, 8, 7, 9}) queue.add(entry);
    EXPECT_EQ(queue.getRank(7), 0);
    EXPECT_EQ(queue.getRank(9), 3);
    queue.remove(7);  // only the first 7 leaves; the later entries move forward
    EXPECT_EQ(queue.getRank(8), 0);
    EXPECT_EQ(queue.getRank(7), 1);
    EXPECT_EQ(queue.getRank(9), 2);
    // Removing a value that is not queued is no error; the size stays 3, from four added and one
    // removed.
    queue.remove(42);
    EXPECT_EQ(queue.size(), 3);
}

TEST(QueueTest, FullQueueRefusesAndStaysUnchanged) {
    Queue queue;
    for (int i = 0; i < Queue::defaultCapacity; i++) queue.add(i);
    // The refusal is an exception, and the refused entry must leave no trace in size or rank.
    EXPECT_EQ(thrownText([&] { queue.add(5000); }), "too many users at the same time");
    EXPECT_EQ(queue.size(), Queue::defaultCapacity);
    EXPECT_EQ(queue.getRank(5000), Queue::notQueued);
    EXPECT_EQ(queue.getRank(999), 999);
}

// A writer table in a configuration of the test's own.
class WriterQueuesTest : public ::testing::Test {
protected:
    // Appends one record to the table and returns a reference to it in place. A speed of 0 means
    // the drive cannot do that medium. CD_RW is half of cdr in whole numbers, so 48 gives 24 and a
    // reader with 0 keeps 0. The snapshot is published last, once the fields are set.
    WriterRecord& addWriter(int no, const char* inquiry, int cdr, int dvdPlusR = 0, int cd = 0) {
        WriterRecord& w = config.writers[config.writerCount++];
        w.no = no;
        w.inquiry.assign(inquiry);
        w.CD_R = cdr;
        w.CD_RW = cdr / 2;
        w.DVDplusR = dvdPlusR;
        w.CD = cd;
        config.publishSnapshot();
        return w;
    }

    PrivateContext own;
    // A reference into own, so it must stay declared after it: members are initialised in order of
    // declaration.
    Config& config = own.config;
};

TEST_F(WriterQueuesTest, TakeQueueChoosesTheFirstHeadAndLeavesTheOtherQueues) {
    addWriter(1, "A", 48);
    addWriter(2, "B", 48);
    addWriter(3, "C", 48);
    WriterQueues queues(config, 3);
    queues.writerQueue(0).add(1);  // job 5 waits behind job 1 on writer 1 ...
    // The result counts the queues joined, including writer 1's, where the job is not at the head.
    EXPECT_EQ(queues.addToQueues(5, "CD-R", 8), 3);
    // The rank over several queues is the best one: 1, 0 and 0 give 0.
    EXPECT_EQ(queues.getRank(5), 0);  // ... but heads the queues of writers 2 and 3
    // The result is an index from 0, so 1 means writer 2. Taking it gives up the places on writers
    // 1 and 3, so that the job does not hold up others there.
    EXPECT_EQ(queues.takeQueue(5), 1);
    EXPECT_EQ(queues.writerQueue(0).getRank(5), Queue::notQueued);
    EXPECT_EQ(queues.writerQueue(1).getRank(5), 0);
    EXPECT_EQ(queues.writerQueue(2).getRank(5), Queue::notQueued);
    queues.remove(5);
    EXPECT_EQ(queues.getRank(5), Queue::notQueued);
    EXPECT_EQ(queues.takeQueue(5), -1);
}

TEST_F(WriterQueuesTest, JobsWaitOnlyForWritersThatCanDoThem) {
    addWriter(1, "CD writer", 48, 0, 48);
    addWriter(2, "DVD writer", 16, 16, 48);
    struct Case {
        const char* medium;
        int speed;
        bool first, second;
    } cases[] = {
        {"", 0, true, true},  // empty medium means CD-R, speed 0 means 1
        {"CD-R", 32, true, false},
        {"DVD+R", 0, false, true},
        {"CD", 0, true, true},  // no read-only drive: every drive may read
    };
    for (const Case& c : cases) {
        // Fresh queues for every case, or job 9 would still stand in those of the case before.
        WriterQueues queues(config, 2);
        int joined = queues.addToQueues(9, c.medium, c.speed);
        EXPECT_EQ(joined, c.first + c.second) << c.medium;
        // A job that joins an empty queue has rank 0. In the second case, speed 32 fits writer 1
        // with 48 but not writer 2 with 16.
        EXPECT_EQ(queues.writerQueue(0).getRank(9) == 0, c.first) << c.medium;
        EXPECT_EQ(queues.writerQueue(1).getRank(9) == 0, c.second) << c.medium;
    }
    WriterQueues queues(config, 2);
    EXPECT_EQ(thrownText([&] { queues.addToQueues(9, "DVD-R", 4); }),
              "No 4x DVD-R writer available!");
    // Medium names are compared with their case: both drives write CD-R, yet cd-r finds none.
    EXPECT_EQ(thrownText([&] { queues.addToQueues(9, "cd-r", 1); }),
              "No 1x cd-r writer available!");
    EXPECT_EQ(queues.getRank(9), Queue::notQueued);
}

TEST_F(WriterQueuesTest, ReadingIsLeftToReadOnlyDrives) {
    addWriter(1, "writer", 48, 0, 48);
    addWriter(2, "reader", 0, 0, 52);
    WriterQueues queues(config, 2);
    // Writer 1 could read at 48 too, but once a drive that cannot write exists, reading goes to
    // that drive, which keeps the writer free.
    EXPECT_EQ(queues.addToQueues(3, "CD", 0), 1);
    EXPECT_EQ(queues.writerQueue(1).getRank(3), 0);
    EXPECT_EQ(queues.countWriters("CD", 0), 1);
    EXPECT_EQ(queues.countWriters("CD-R", 0), 1);
}

TEST_F(WriterQueuesTest, NamedWriterByItsLabelCutTo27Characters) {
    addWriter(1, "SIMDRIVE CD-RW SC-5224 10", 48);      // label of exactly 27 characters
    addWriter(2, "SIMDRIVE DVD+-RW SD-1620 2.10", 48);  // 31 characters, cut
    EXPECT_EQ(writerLabel(config.writers[0]).length(), 27);
    // The label is the number, a blank and the inquiry. The cut falls right after a blank, which
    // stays part of the label and must be sent with it.
    EXPECT_STREQ(writerLabel(config.writers[1]).cStr(), "2 SIMDRIVE DVD+-RW SD-1620 ");
    WriterQueues queues(config, 2);
    EXPECT_EQ(queues.addToWriterQueue(4, "1 SIMDRIVE CD-RW SC-5224 10"), 1);
    EXPECT_EQ(queues.writerQueue(0).getRank(4), 0);
    EXPECT_EQ(queues.addToWriterQueue(6, "2 SIMDRIVE DVD+-RW SD-1620 "), 1);
    EXPECT_EQ(queues.writerQueue(1).getRank(6), 0);
    // The uncut name matches nothing, because the comparison is with the cut label.
    EXPECT_EQ(thrownText([&] { queues.addToWriterQueue(7, "2 SIMDRIVE DVD+-RW SD-1620 2.10"); }),
              "Writer \"2 SIMDRIVE DVD+-RW SD-1620 2.10\" not available!");
    EXPECT_EQ(thrownText([&] { queues.addToWriterQueue(7, "1 simdrive CD-RW SC-5224 10"); }),
              "Writer \"1 simdrive CD-RW SC-5224 10\" not available!");
}

TEST_F(WriterQueuesTest, AJobRefusedByOneFullQueueStandsInNone) {
    addWriter(1, "A", 48);
    addWriter(2, "B", 48);
    WriterQueues queues(config, 2);
    for (int i = 0; i < Queue::defaultCapacity; i++) queues.writerQueue(1).add(10000 + i);
    // Writer 1's queue has room while writer 2's is full. A place left behind in the first would
    // block the jobs after it, since the caller gets an exception and no queue to leave.
    EXPECT_EQ(thrownText([&] { queues.addToQueues(3, "CD-R", 1); }),
              "too many users at the same time");
    EXPECT_EQ(queues.writerQueue(0).getRank(3), Queue::notQueued);
    EXPECT_EQ(queues.getRank(3), Queue::notQueued);
}

TEST_F(WriterQueuesTest, NoWritersMeansNoRank) {
    WriterQueues queues(config, 0);
    EXPECT_EQ(queues.getRank(1), Queue::notQueued);
    // The message shows the speed as asked, 0, not the 1 it counts as.
    EXPECT_EQ(thrownText([&] { queues.addToQueues(1, "CD-R", 0); }),
              "No 0x CD-R writer available!");
}

TEST_F(WriterQueuesTest, SetUpBuildsOneQueuePerWriterUnlessTheConfigurationIsInError) {
    addWriter(1, "A", 48);
    addWriter(2, "B", 48);
    // An error left in the configuration would make setUpServices skip the building.
    config.clearError();
    ServerContext context(config, theLog());
    context.setUpServices();
    WriterQueues* built = context.writerQueues();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->getNumOfQueues(), 2);
    Accounts* accounts = &context.accounts();
    Store* store = context.store();

    config.setError(Config::errorFatal, "broken", "/config/x.html");
    // Had the services been rebuilt despite the error, there would now be three queues and other
    // objects; the pointers below show that the old ones stay in service.
    addWriter(3, "C", 48);
    context.setUpServices();
    config.clearError();
    EXPECT_EQ(context.writerQueues(), built);
    EXPECT_EQ(&context.accounts(), accounts);
    EXPECT_EQ(context.store(), store);
}

// A reload of the configuration sets up again the contexts that were set up over it, and only
// those; a context that is gone is not among them.
TEST_F(WriterQueuesTest, AReloadSetsUpTheContextsThatServeTheConfiguration) {
    addWriter(1, "A", 48);
    config.clearError();
    ServerContext serving(config, theLog());
    ServerContext idle(config, theLog());
    serving.setUpServices();
    {
        // Destroyed before the reload, which must not reach it any more.
        ServerContext gone(config, theLog());
        gone.setUpServices();
    }
    WriterQueues* before = serving.writerQueues();
    addWriter(2, "B", 48);
    ServerContext::setUpServicesOver(config);
    ASSERT_NE(serving.writerQueues(), nullptr);
    // The old pointer is just compared, not followed, because the reload replaces the object
    // behind it.
    EXPECT_NE(serving.writerQueues(), before);
    EXPECT_EQ(serving.writerQueues()->getNumOfQueues(), 2);
    EXPECT_EQ(idle.writerQueues(), nullptr);
}
