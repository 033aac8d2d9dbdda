// A private spool for the store and session tests: a temporary tree with configuration, log and
// spool directories, the test's context (over the process's configuration, loaded from the tree)
// with the spool settings a test chooses (put back afterwards), and a connection object over a
// socketpair to own sessions.
// The store is built by the test (buildStore) after it has set the settings and prepared the spool.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

namespace store_test {

// The shared helpers, named here too for the tests that spell them store_test::...
using ::thrownText;
using riz_test::readFile;
using riz_test::writeFile;

inline bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

class SpoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        spool = root + "/spool";
        std::string etc = root + "/etc";
        std::string log = root + "/log";
        for (const std::string& dir : {spool, etc, log}) mkdir(dir.c_str(), 0700);
        writeFile(etc + "/config", "defaultSpeed = 8\n");
        setenv("CONFIGDIR", etc.c_str(), 1);
        setenv("LOGDIR", log.c_str(), 1);
        setenv("SPOOLDIR", spool.c_str(), 1);
        unsetenv("RIZedezuvConfig");
        config.load("");
        config.clearError();
        theLog().openIn(log.c_str());
        settings.set("logLevel", 5).set("reservedMBytes", 0).set("maxMBytesInSpoolDir", 4000);
        settings.set("maxMBytesPerSession", 800).set("imageOnTheFly", true);
        settings.field(config.removeSessions, false).field(config.writerCount, 0);
        // Writer records outlive a test: no media or image file another test gave them.
        for (WriterRecord& writer : config.writers) settings.field(writer, WriterRecord());
        setInteger("maxOpenSessions", 3);
        Store::setWriterPauseMillis(1);
    }

    void TearDown() override {
        sessions.clear();
        store.reset();
        connections.clear();
        for (int fd : clientEnds) ::close(fd);
        sockets.clear();
        Store::setWriterProbe(nullptr);
        Store::setWriterPauseMillis(1000);
        settings.restore();
        nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    void setInteger(const char* name, int value) { settings.set(name, value); }

    Store& buildStore() {
        store.reset(new Store(config));
        return *store;
    }

    // A new connection object of the test's context, or of another (its client end stays open
    // until the end of the test).
    ServerPro& connection() { return connection(own.context); }
    ServerPro& connection(ServerContext& context) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        clientEnds.push_back(fds[1]);
        sockets.emplace_back(new Socket(fds[0]));
        connections.emplace_back(new ServerPro(sockets.back().get(), context));
        return *connections.back();
    }

    // Opens owner/name on a new connection; the session is closed at the end of the test.
    Session& open(const char* owner, const char* name, bool replace = true) {
        ServerPro& c = connection();
        Store::Requester requester{c.connectionId, [&c](Queue& queue, int maxRank) {
                                       return c.waitForService(queue, maxRank) != 0;
                                   }};
        sessions.emplace_back(store->createSession(requester, owner, name, replace));
        return *sessions.back();
    }

    // Closes a session opened with open().
    void close(Session& session) {
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->get() == &session) {
                sessions.erase(it);
                return;
            }
        }
    }

    // A directory that looks like a session left by an earlier run.
    void makeSession(const std::string& id, const std::string& info) {
        std::string dir = spool + "/" + id;
        mkdir(dir.c_str(), 0700);
        writeFile(dir + "/RIZedezuv.info", info);
    }

    TestContext own;                        // the connections' context
    Config& config = own.context.config();  // the configuration the store serves
    // What a test sets, published to the store and put back after it.
    ScopedSettings& settings = own.settings;
    std::string root;
    std::string spool;
    std::unique_ptr<Store> store;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::unique_ptr<ServerPro>> connections;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<int> clientEnds;
};

}  // namespace store_test
