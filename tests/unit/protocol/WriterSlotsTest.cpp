// The writer slot table as other threads see it: the owner texts the status pages show are
// copies taken at the claim, so they stay readable, and consistent, while owner connections
// free their slots and are destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ScopedSettings.h"
#include "web/StatusTables.h"

namespace {

class WriterSlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config& config = test.context.config();
        WriterRecord writer;
        writer.no = 1;
        writer.inquiry = "VENDOR";
        writer.media = "CD-R";
        test.settings.field(config.writerCount, 1).field(config.writers[0], writer);
        releaseWriterSlot(0);
    }
    void TearDown() override { releaseWriterSlot(0); }

    // A connection as the claim sees it, with user and peer texts that carry the number n.
    std::unique_ptr<Server> connection(int n) {
        std::unique_ptr<Server> server(new Server(&none, test.context));
        server->userId = ("user" + std::to_string(n)).c_str();
        server->clientUserName = ("client" + std::to_string(n)).c_str();
        server->peerName = ("10.0.0." + std::to_string(n)).c_str();
        return server;
    }

    TestContext test;  // one writer, put back after each test
    Socket none{-1};
};

TEST_F(WriterSlotsTest, OwnerTextsOutliveTheOwnerUntilTheSlotIsFreed) {
    std::unique_ptr<Server> owner = connection(7);
    ASSERT_TRUE(claimWriterSlot(0, owner.get(), 0));
    owner.reset();  // the reader may still be looking at the slot of a connection that ended
    std::vector<WriterFigures> writers = Status::currentWriters(*test.context.settings(), 0);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0].user, "user7");
    EXPECT_EQ(writers[0].peer, "10.0.0.7");
    WriterSlot::OwnerTexts texts = writerSlot(0).ownerTexts();
    EXPECT_TRUE(texts.present);
    EXPECT_EQ(texts.clientUserName, "client7");

    releaseWriterSlot(0);
    EXPECT_FALSE(writerSlot(0).ownerTexts().present);
    EXPECT_TRUE(Status::currentWriters(*test.context.settings(), 0)[0].user.empty());
}

TEST_F(WriterSlotsTest, StatusReaderDuringManyClaimsAndReleases) {
    std::atomic<bool> done{false};
    std::atomic<int> reservedSeen{0};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const WriterFigures& writer :
                 Status::currentWriters(*test.context.settings(), 0)) {
                if (writer.user.empty()) continue;
                reservedSeen++;
                // User and peer come from the same owner, never one from each of two.
                if (writer.user.substr(4) != writer.peer.substr(7)) mismatches++;
            }
        }
    });
    for (int i = 0; i < 3000; i++) {
        std::unique_ptr<Server> owner = connection(i % 250);
        ASSERT_TRUE(claimWriterSlot(0, owner.get(), 0));
        if (i % 2) std::this_thread::yield();
        releaseWriterSlot(0);
        owner.reset();
    }
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    RecordProperty("reservedSeen", reservedSeen.load());
}

}  // namespace
