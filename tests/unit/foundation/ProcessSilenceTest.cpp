// The process runner's waits on the server's clock: a tool's silence limit ends when the clock
// is moved past it (and not before), and terminate kills a tool that ignores SIGTERM once its
// grace time is over. The clock is moved from a second thread while the test thread waits; a
// watchdog kills a child that outlives its test, so a broken wait fails instead of hanging.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"
#include "tests/support/ScopedSettings.h"

namespace {

// Moves the clock by seconds after a pause, from its own thread; kills pid after the watchdog
// time (ten seconds). Puts the clock back at the end.
class ClockMover {
public:
    ClockMover(long long seconds, int pid)
        : before(Clock::getOffset()), worker([this, seconds, pid] {
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              Clock::setOffset(Clock::getOffset() + seconds);
              for (int i = 0; i < 200 && !done; i++)
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              // Not SIGKILL, which terminate itself sends at the end of the grace time.
              if (!done) ::kill(pid, SIGUSR1);
          }) {}
    ~ClockMover() {
        done = true;
        worker.join();
        Clock::setOffset(before);
    }

private:
    std::atomic<bool> done{false};
    long long before;
    std::thread worker;
};

std::unique_ptr<Process> shell(const char* script) {
    std::unique_ptr<Process> p(new Process("/bin/sh"));
    p->addArg("-c");
    p->addArg("%s", script);
    return p;
}

std::string readOrTimeout(Process& p, int timeoutSeconds) {
    try {
        const char* line = p.readLine(timeoutSeconds);
        return line ? line : "end of output";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return e->text.cStr();
    }
}

}  // namespace

// Starting a child looks up the log directory (for its trace file) in the process's settings,
// which the test's context is over: one must be configured.
class ProcessSilenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!own.context.settings()->has("logDir")) own.settings.set("logDir", "/tmp");
    }

    TestContext own;
};

TEST_F(ProcessSilenceTest, TheLimitEndsWhenTheClockIsMovedPastIt) {
    struct Case {
        long long move;
        const char* expected;
    } cases[] = {{3601, "timeout"}, {3540, "spoke"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.move);
        // Silent for two seconds, then one line.
        auto child = shell("sleep 2; echo spoke; exec sleep 1000");
        child->start(nullptr, false);
        ClockMover mover(c.move, child->getPid());
        EXPECT_EQ(readOrTimeout(*child, 3600), c.expected);
    }
}

TEST_F(ProcessSilenceTest, TerminateKillsAChildThatIgnoresTheRequest) {
    auto stubborn = shell("trap '' TERM; echo ready; exec sleep 1000");
    stubborn->start(nullptr, false);
    ASSERT_EQ(readOrTimeout(*stubborn, 10), "ready");
    // The grace time runs on the clock too: a move ends it at once.
    ClockMover mover(10, stubborn->getPid());
    EXPECT_EQ(stubborn->terminate(), Process::resultSignalBase + SIGKILL);

    auto polite = shell("exec sleep 1000");
    polite->start(nullptr, false);
    EXPECT_EQ(polite->terminate(), Process::resultSignalBase + SIGTERM);
}
