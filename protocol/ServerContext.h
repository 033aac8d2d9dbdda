// What a running server is made of, as one object handed down explicitly: the configuration
// (its loader and editor, and the snapshot of the settings in effect), the log, the store, the
// writer queues, the accounts file and the clock. The daemon runs on one and gives it to the
// acceptor, which gives it to every connection (HTTP and command protocol) and through them
// to the jobs.
//
// The context owns the store, the writer queues and the accounts object in effect. A reload
// rebuilds them through setUpServices, only while no command connection is open. A job takes
// settings() once at its start and reads that snapshot for its whole run, so a reload in the
// middle never mixes old and new values in one job.
//
// No untrusted input. Threads: every accessor may be called from any thread; setUpServices and
// replaceStore run while no command connection of the context is open.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "config/ConfigSnapshot.h"

class Accounts;
class Config;
class Log;
class Store;
class WriterQueues;

class ServerContext {
public:
    // config and log must outlive the context. It starts without a store and writer queues.
    ServerContext(Config& config, Log& log);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // The process's context over its configuration and log: the one the daemon runs on, and
    // the one of code that is given none (the status service, the tools that run without the
    // daemon, tests that build no context of their own).
    static ServerContext& standard();

    // The configuration object: reload, the configuration error, the editor's values.
    Config& config() const { return configuration; }
    // The settings in effect now; hold the pointer while consistent values are needed.
    ConfigSnapshotPtr settings() const;
    Log& log() const { return serverLog; }
    // The store in effect, or null while none could be built.
    Store* store() const { return storeInEffect.load(); }
    // The writer queues in effect, or null before the first set-up.
    WriterQueues* writerQueues() const { return queuesInEffect.load(); }
    // The accounts object in effect. Should no set-up have made one, the first call makes one
    // for the accounts file of the settings in effect.
    Accounts& accounts();
    // The server's clock (the system clock moved by the offset tests set).
    time_t now() const;

    // Rebuilds the writer queues, the store and the accounts object from the settings in
    // effect, and makes the context one that every later reload of its configuration sets up
    // again (setUpServicesOver). Called at start-up and by a reload while no command
    // connection is open; does nothing while the configuration is in error. A store that
    // cannot be built is logged and leaves the context without one.
    void setUpServices();
    // Runs setUpServices on every context over config that has been set up before (the
    // daemon's, a test's): what a reload of config ends with.
    static void setUpServicesOver(const Config& config);
    // Makes store the one in effect (null: none). The previous one stops being in effect first,
    // so the two never count the spool at the same time, and is kept: a status page may still
    // be reading its counters. For tests and tools that build their own.
    void replaceStore(std::unique_ptr<Store> store);
    // Makes accounts the object in effect (null: none until the next accounts()); the previous
    // one is deleted.
    void replaceAccounts(std::unique_ptr<Accounts> accounts);

private:
    // setUpServices without joining the contexts a reload sets up.
    void buildServices();

    Config& configuration;
    Log& serverLog;
    std::unique_ptr<Store> ownedStore;  // the store in effect
    // The stores replaced so far (a reload is rare): kept for a page that still reads one.
    std::vector<std::unique_ptr<Store>> retiredStores;
    std::atomic<Store*> storeInEffect{nullptr};
    // Every set of queues built so far, the one in effect last. A replaced set is kept: the
    // status pages may still be looking at it.
    std::vector<std::unique_ptr<WriterQueues>> queueSets;
    std::atomic<WriterQueues*> queuesInEffect{nullptr};
    std::mutex accountsLock;  // two first calls of accounts() make one object, not two
    std::unique_ptr<Accounts> ownedAccounts;  // the accounts object in effect
    std::atomic<Accounts*> accountsInEffect{nullptr};
};
