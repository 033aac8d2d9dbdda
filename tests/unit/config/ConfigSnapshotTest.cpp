// The settings in effect as one immutable value: what a snapshot holds, that a snapshot once
// taken never changes under a reload, that a reader never sees half of one reload and half of
// another, and the log's debug categories read while a reload rewrites them. Run under
// ThreadSanitizer too (scripts/test --tsan), where the concurrent cases show data races.
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "config/ConfigSnapshot.h"
#include "foundation/Log.h"
#include "tests/support/ConfigTestFixture.h"
#include "tests/support/ScopedSettings.h"

namespace {

class ConfigSnapshotTest : public ConfigFixture {
protected:
    // Writes the main file with the two paths and the debug categories, and reads it again as
    // a reload does (stage A).
    static std::string mainFile(int round) {
        std::string n = std::to_string(round);
        return "spoolDir = /spool/" + n + "\nprojectsDir = /projects/" + n +
               "\ndefaultSpeed = " + n + "\nburnProof = " + (round % 2 ? "on" : "off") +
               "\ndebug = " + (round % 2 ? "Process::start" : "threads") + "\n";
    }
    void rewrite(Config& config, int round) {
        writeFile(etc + "/config", mainFile(round));
        config.readFiles();
    }
};

TEST_F(ConfigSnapshotTest, HoldsTheValuesOfItsMomentWhateverComesAfter) {
    Config& config = loadWith(mainFile(1));
    ConfigSnapshotPtr first = config.snapshot();
    rewrite(config, 2);
    ConfigSnapshotPtr second = config.snapshot();

    EXPECT_EQ(first->text("spoolDir"), "/spool/1");
    EXPECT_EQ(first->text("SPOOLDIR"), "/spool/1") << "names are looked up without case";
    EXPECT_EQ(first->number("defaultSpeed"), 1);
    EXPECT_TRUE(first->flag("burnProof"));
    EXPECT_TRUE(first->debugs("Process"));
    EXPECT_FALSE(first->debugs("threads"));

    EXPECT_EQ(second->text("spoolDir"), "/spool/2");
    EXPECT_EQ(second->number("defaultSpeed"), 2);
    EXPECT_FALSE(second->flag("burnProof"));
    EXPECT_TRUE(second->debugs("threads"));
    EXPECT_FALSE(second->debugs(""));
    EXPECT_EQ(second->configFile, std::string(config.configFile.cStr()));
    EXPECT_EQ(second->debug, "threads");

    EXPECT_EQ(thrownText([&] { second->text("noSuchItem"); }), "noSuchItem does not exist");
    EXPECT_EQ(thrownText([&] { second->text("defaultSpeed"); }), "invalid item in getActiveValue");
    EXPECT_EQ(thrownText([&] { second->number("burnProof"); }), "invalid item in getActiveInt");
    EXPECT_EQ(thrownText([&] { second->flag("spoolDir"); }), "invalid item in getActiveBoolean");
    EXPECT_FALSE(second->has("noSuchItem"));
}

// The cdrecord runs pass a grace time on only when the file sets another than the default; the
// snapshot keeps what the file said, which its table of active values does not tell.
TEST_F(ConfigSnapshotTest, KeepsTheGracetimeOfTheFileOnlyWhenItDiffersFromTheDefault) {
    struct Case {
        const char* line;
        std::optional<int> kept;
    } cases[] = {{"", std::nullopt}, {"gracetime = 9\n", std::nullopt}, {"gracetime = 5\n", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Config& config = loadWith(mainFile(1) + c.line);
        ConfigSnapshotPtr taken = config.snapshot();
        EXPECT_EQ(taken->gracetimeFromFile, c.kept);
        // The active value may be another (the editor's), the file's is what counts.
        own.settings.set("gracetime", 7);
        EXPECT_EQ(config.snapshot()->gracetimeFromFile, c.kept);
        own.settings.restore();
    }
}

// Two settings a reload changes together are read together: a reader that takes one snapshot
// sees both of one round, never the spool of one round with the projects of another.
TEST_F(ConfigSnapshotTest, AReaderNeverSeesTwoReloadsMixed) {
    Config& config = loadWith(mainFile(1));
    std::atomic<bool> done(false);
    std::atomic<int> mixed(0);
    std::atomic<int> reads(0);
    std::thread reader([&] {
        while (!done.load() || reads.load() == 0) {
            ConfigSnapshotPtr now = config.snapshot();
            std::string spool = now->text("spoolDir").substr(7);
            std::string projects = now->text("projectsDir").substr(10);
            if (spool != projects) mixed++;
            reads++;
        }
    });
    for (int round = 2; round < 40; round++) rewrite(config, round);
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

// The log decides whether a debug line is written from the snapshot, never from the cached
// text a reload assigns anew (ThreadSanitizer reported that as a data race).
TEST_F(ConfigSnapshotTest, TheLogReadsDebugCategoriesWhileAReloadRewritesThem) {
    Config& config = loadWith(mainFile(1));
    own.settings.set("logLevel", 1);
    Log log;
    std::atomic<bool> done(false);
    std::atomic<int> reads(0);
    std::thread reader([&] {
        while (!done.load() || reads.load() == 0) {
            bool process = log.debugEnabled("Process");
            bool threads = log.debugEnabled("threads");
            // One setting or the other, but the check itself must never crash or tear.
            (void)process;
            (void)threads;
            reads++;
        }
    });
    for (int round = 2; round < 40; round++) rewrite(config, round);
    done = true;
    reader.join();
    rewrite(config, 3);
    EXPECT_TRUE(log.debugEnabled("Process::start"));
    EXPECT_FALSE(log.debugEnabled("threads"));
}

// What a test sets is in the published snapshot, and all of it is back when the scope ends.
TEST_F(ConfigSnapshotTest, ScopedSettingsPublishAndRestore) {
    Config& config = loadWith(mainFile(1));
    {
        ScopedSettings settings(config);
        settings.set("spoolDir", "/elsewhere").set("defaultSpeed", 24).set("burnProof", false);
        settings.set("maxMBytesPerSession", 5).field(config.removeSessions, true);
        settings.set("testOnlyItem", "made");
        ConfigSnapshotPtr now = config.snapshot();
        EXPECT_EQ(now->text("spoolDir"), "/elsewhere");
        EXPECT_EQ(now->number("defaultSpeed"), 24);
        EXPECT_FALSE(now->flag("burnProof"));
        EXPECT_EQ(now->maxMBytesPerSession, 5);
        EXPECT_EQ(config.maxMBytesPerSession.load(), 5) << "the cached field follows its item";
        EXPECT_TRUE(now->removeSessions);
        EXPECT_EQ(now->text("testOnlyItem"), "made");
    }
    ConfigSnapshotPtr after = config.snapshot();
    EXPECT_EQ(after->text("spoolDir"), "/spool/1");
    EXPECT_EQ(after->number("defaultSpeed"), 1);
    EXPECT_TRUE(after->flag("burnProof"));
    EXPECT_EQ(after->maxMBytesPerSession, 800);
    EXPECT_EQ(config.maxMBytesPerSession.load(), 800);
    EXPECT_FALSE(after->removeSessions);
}

}  // namespace
