// What a running server is made of, as one object handed down explicitly: the configuration
// (its loader and editor, and the snapshot of the settings in effect), the log, the store, the
// writer queues and the clock. The daemon builds one at start-up and gives it to the acceptor,
// which gives it to every connection (HTTP and command protocol) and through them to the jobs.
//
// The store and the writer queues are rebuilt by a reload (setUpServices, only while no command
// connection is open), so the context hands out the ones in effect when asked instead of
// keeping its own copies. A job takes settings() once at its start and reads that snapshot for
// its whole run, so a reload in the middle never mixes old and new values in one job.
//
// No untrusted input. Threads: every member function may be called from any thread.
#pragma once

#include <ctime>

#include "config/ConfigSnapshot.h"

class Config;
class Log;
class Store;
class WriterQueues;

class ServerContext {
public:
    // config and log must outlive the context.
    ServerContext(Config& config, Log& log);
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // The context over the process's configuration and log, for code that is given none (the
    // tools that run without the daemon, tests that build no context of their own). The daemon
    // builds its own over the same objects, so the two see the same server.
    static ServerContext& standard();

    // The configuration object: reload, the configuration error, the editor's values.
    Config& config() const { return configuration; }
    // The settings in effect now; hold the pointer while consistent values are needed.
    ConfigSnapshotPtr settings() const;
    Log& log() const { return serverLog; }
    // The store in effect, or null while none could be built.
    Store* store() const;
    // The writer queues in effect, or null before the first set-up.
    WriterQueues* writerQueues() const;
    // The server's clock (the system clock moved by the offset tests set).
    time_t now() const;

private:
    Config& configuration;
    Log& serverLog;
};
