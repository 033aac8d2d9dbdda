// End to end: several clients wait for one simulated writer through the real daemon. They hear
// their ranks move as the clients ahead of them leave, a client cancels its wait for a medium,
// and the next one gets the writer and the medium put into it. The reservation and medium wait
// run through the test installation's "testReserveWriter" job.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"
#include "tests/support/CommandReplies.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::readUntil;

class QueueTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("simulation = on");
        harness.addConfigLine("verify = 0");
        harness.addConfigLine("ejectOnReservation = off");
        harness.setEnv("SIMDRIVE_STATE", harness.root + "/sim");
        harness.setEnv("SIMDRIVE_TICK", "0");
        harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
        ASSERT_EQ(ctl({"remove", "0"}), 0);
        ASSERT_TRUE(harness.start()) << harness.lastError();
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", arguments)
            .exitStatus;
    }

    // A client that asks for the CD writer by its label and starts waiting for it.
    std::unique_ptr<Client> queueForCdWriter() {
        auto client = harness.openCommandConnection();
        EXPECT_TRUE(client);
        if (!client) return client;
        EXPECT_EQ(client->command("setWriter 1\\_SIMDRIVE\\_CD-RW\\_SC-5224\\_1.").back(), "OK ");
        EXPECT_TRUE(client->sendLine("testReserveWriter"));
        return client;
    }
};

TEST_F(QueueTest, WaitingClientsHearTheirRanksMove) {
    std::vector<std::string> a, b, c;
    auto first = queueForCdWriter();
    ASSERT_TRUE(readUntil(*first, "HINT writer reserved", &a))
        << riz_test::joinLines(a) << harness.readLog();
    EXPECT_EQ(a.front(), "INFO The CD-writer No. 1 (CD-R(W)) was reserved for 10 minutes.");

    auto second = queueForCdWriter();
    ASSERT_TRUE(readUntil(*second, "HINT rank 1", &b)) << riz_test::joinLines(b);
    auto third = queueForCdWriter();
    ASSERT_TRUE(readUntil(*third, "HINT rank 2", &c)) << riz_test::joinLines(c);

    // The first client gives up its wait for a medium: the line moves up.
    ASSERT_TRUE(first->sendLine("cancel"));
    std::vector<std::string> reply = first->readUntilFinal();
    EXPECT_EQ(reply.back(), "ERR reservation cancelled") << riz_test::joinLines(reply);
    EXPECT_TRUE(riz_test::anyLineContains(reply, "300 cancelled"));
    EXPECT_EQ(first->command("noop").back(), "OK ");

    ASSERT_TRUE(readUntil(*second, "HINT writer reserved", &b)) << riz_test::joinLines(b);
    ASSERT_TRUE(readUntil(*third, "HINT rank 1", &c)) << riz_test::joinLines(c);

    // A disc arrives: the second client's job takes it, then the third one gets the writer.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    reply = second->readUntilFinal();
    EXPECT_EQ(reply.back(), "OK medium CD-R blank 1 writer 1") << riz_test::joinLines(reply);
    EXPECT_TRUE(riz_test::anyLineContains(reply, "HINT CD detected"));
    reply = third->readUntilFinal();
    EXPECT_EQ(reply.back(), "OK medium CD-R blank 1 writer 1") << riz_test::joinLines(reply);
    EXPECT_TRUE(riz_test::anyLineContains(reply, "HINT writer reserved"));
}

TEST_F(QueueTest, ANamedWriterThatDoesNotExistIsRefused) {
    auto client = harness.openCommandConnection();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command("setWriter 7\\_NOWHERE").back(), "OK ");
    EXPECT_EQ(client->command("testReserveWriter").back(),
              "ERR Writer \"7 NOWHERE\" not available!");
    // The job left no trace in the queues: the writer is free for the next one.
    ASSERT_EQ(ctl({"insert", "0", "CD-R"}), 0);
    auto other = queueForCdWriter();
    EXPECT_EQ(other->readUntilFinal().back(), "OK medium CD-R blank 1 writer 1");
}
