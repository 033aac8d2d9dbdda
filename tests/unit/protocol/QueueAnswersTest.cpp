// What a client may answer while it waits in a queue, over a socketpair: every answer word and
// its effect, the "W" prefixes that route a line to the worker holding a writer slot (and the
// worker taking it), a second line already buffered, the end of input, and the waiting loop
// itself: ranks as the line moves, a cancel, and an offline client that is never asked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Queue.h"
#include "foundation/Thread.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionFixture.h"

namespace {

using Lines = std::vector<std::string>;

// A thread of the server's own kind, so that it has a Thread identity for slot ownership.
class TestThread : public Thread {
public:
    explicit TestThread(std::function<void()> body) : body(std::move(body)) {}
    void run() override { body(); }

private:
    std::function<void()> body;
};

}  // namespace

class QueueAnswersTest : public ConnectionFixture {
protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        loadConfiguration("defaultSpeed = 8\n");
        openConnection();
    }
};

TEST_F(QueueAnswersTest, EveryAnswerWordAndItsEffect) {
    std::string longKey(40, 'k');
    struct Case {
        const char* line;
        int result;
        bool stillPending;  // the line stays the connection's next command
        Lines replies;
        std::function<bool(Server&)> effect;
    } cases[] = {
        {"cancel", 1, false, {"300 cancelled"}, [](Server& s) { return s.stopRequested.load(); }},
        {"Cancel", 1, false, {"300 cancelled"}, [](Server& s) { return !s.stopRequested; }},
        {"noop", 1, true, {}, [](Server& s) { return !s.stopRequested; }},
        {"setBurnOffline",
         0,
         true,
         {},
         [](Server& s) { return s.offline && s.options.burnOffline; }},
        {"setacceptemptycd", 0, false, {}, [](Server& s) { return !s.options.rejectEmptyCD; }},
        {"setAcceptKey",
         0,
         false,
         {},
         [](Server& s) { return s.options.acceptKey.equals("default"); }},
        {"setAcceptKey2 kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
         0,
         false,
         {},
         [&](Server& s) { return s.options.acceptKey.equals(longKey.substr(0, 32).c_str()); }},
        {"setAcceptNonEmptyCD", 0, false, {}, [](Server& s) { return !s.options.waitForEmptyCD; }},
        {"setAcceptWithoutUserID",
         0,
         false,
         {},
         [](Server& s) { return !s.options.rejectWithoutUserID; }},
        {"setCopies 3", 0, true, {}, [](Server& s) { return s.options.copies == 1; }},
        // A slot number beyond the table is no routing: the next word is the command.
        {"W25 cancel", 1, false, {"300 cancelled"}, [](Server& s) { return !s.stopRequested; }},
        // "W" with no number is a word like any other.
        {"Wx cancel", 0, true, {}, [](Server& s) { return !s.stopRequested; }},
    };
    for (const Case& c : cases) {
        server->stopRequested = false;
        server->offline = false;
        server->options.reset();
        server->options.rejectEmptyCD = true;
        server->options.waitForEmptyCD = true;
        server->options.rejectWithoutUserID = true;
        server->pendingLine = false;
        send(std::string(c.line) + "\n");
        EXPECT_EQ(server->wasCancelled(1), c.result) << c.line;
        EXPECT_EQ(server->pendingLine, c.stillPending) << c.line;
        EXPECT_STREQ(server->lineStr, c.line);
        EXPECT_EQ(replies(), c.replies) << c.line;
        EXPECT_TRUE(c.effect(*server)) << c.line;
    }
}

TEST_F(QueueAnswersTest, AcceptingTheMediumNeedsAWriter) {
    send("setAcceptMedium\n");
    EXPECT_EQ(thrownBy([&] { server->wasCancelled(1); }), "Internal error: Has no writer");
    EXPECT_FALSE(server->pendingLine);
}

TEST_F(QueueAnswersTest, NothingArrivesOrTheClientHasGone) {
    EXPECT_EQ(server->wasCancelled(0), 0);
    EXPECT_FALSE(server->pendingLine);
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(server->wasCancelled(1), 1);
}

// A line kept for the command loop is never replaced: what follows it (another command, or
// the data of an upload) stays in the stream for the command loop too.
TEST_F(QueueAnswersTest, AKeptLineIsNeverReplacedByTheLinesAfterIt) {
    send("setCopies 2\nsetAcceptEmptyCD\n");
    server->options.rejectEmptyCD = true;
    EXPECT_EQ(server->wasCancelled(1), 0);
    EXPECT_TRUE(server->pendingLine);
    EXPECT_EQ(server->wasCancelled(1), 0);
    EXPECT_TRUE(server->options.rejectEmptyCD);
    EXPECT_TRUE(server->pendingLine);
    EXPECT_STREQ(server->lineStr, "setCopies 2");
}

// Only whole lines are answers: a line still on its way is left for the next look.
TEST_F(QueueAnswersTest, APartOfALineWaitsForItsEnd) {
    send("setAccept");
    server->options.rejectEmptyCD = true;
    EXPECT_EQ(server->wasCancelled(1), 0);
    EXPECT_FALSE(server->pendingLine);
    send("EmptyCD\n");
    EXPECT_EQ(server->wasCancelled(1), 0);
    EXPECT_FALSE(server->options.rejectEmptyCD);
    EXPECT_FALSE(server->pendingLine);
}

TEST_F(QueueAnswersTest, PrefixedLinesGoToTheWorkerHoldingThatSlot) {
    struct Case {
        int protocol;
        int slot;  // the slot "W2" names
    } cases[] = {{6, 1}, {5, 2}};
    for (const Case& c : cases) {
        server->options.protocolVersion = c.protocol;
        std::promise<void> claimed;
        std::promise<int> answered;
        std::promise<void> released;
        Thread::start(new TestThread([&] {
            EXPECT_TRUE(claimWriterSlot(c.slot, server.get(), 0));
            claimed.set_value();
            // The worker waits for a routed line; it never reads the socket itself.
            answered.set_value(server->wasCancelled(10));
            releaseWriterSlot(c.slot);
            released.set_value();
        }));
        claimed.get_future().wait();
        server->writersInUse = 2;
        server->pendingLine = false;
        send("W2 cancel\n");
        EXPECT_EQ(server->wasCancelled(1), 0) << c.protocol;
        EXPECT_FALSE(server->pendingLine);
        std::future<int> result = answered.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), 1) << c.protocol;
        released.get_future().wait();
        server->writersInUse = 1;
        // Protocol 6 numbers slots from 1 in the prefix of the worker's lines; protocol 5 clients
        // hear only from the connection's own thread.
        Lines expected = c.protocol == 6 ? Lines{"W2 300 cancelled"} : Lines{};
        EXPECT_EQ(replies(), expected) << c.protocol;
        EXPECT_FALSE(server->stopRequested);
    }
}

TEST_F(QueueAnswersTest, WaitTellsTheRankWhileTheLineMovesAndEndsOnCancel) {
    Queue queue;
    int me = server->connectionId;
    for (int entry : {-1, -2, me}) queue.add(entry);
    std::thread mover([&] {
        for (int entry : {-1, -2}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            queue.remove(entry);
        }
    });
    EXPECT_EQ(server->waitForService(queue, 0), 0);
    mover.join();
    EXPECT_EQ(replies(), (Lines{"HINT rank 2", "HINT rank 1"}));

    queue.add(-3);
    queue.remove(me);
    queue.add(me);
    send("cancel\n");
    EXPECT_EQ(server->waitForService(queue, 0), 1);
    EXPECT_EQ(replies(), (Lines{"HINT rank 1", "300 cancelled"}));
    EXPECT_TRUE(server->stopRequested);
}

TEST_F(QueueAnswersTest, AnOfflineClientIsNeverAsked) {
    Queue queue;
    queue.add(-1);
    queue.add(server->connectionId);
    send("cancel\n");
    server->offline = true;
    std::thread mover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        queue.remove(-1);
    });
    EXPECT_EQ(server->waitForService(queue, 0), 0);
    mover.join();
    EXPECT_FALSE(server->pendingLine);
    EXPECT_FALSE(server->stopRequested);
    server->offline = false;
    EXPECT_EQ(replies(), Lines{});
    // The unread answer is still there for the command loop.
    EXPECT_EQ(server->wasCancelled(1), 1);
}
