// The server context: forwards to the objects of the running server. No untrusted input; never
// throws.
#include "protocol/ServerContext.h"

#include "config/Config.h"
#include "foundation/Log.h"
#include "foundation/Clock.h"
#include "protocol/WriterQueues.h"
#include "spool/Store.h"

ServerContext::ServerContext(Config& config, Log& log) : configuration(config), serverLog(log) {}

ServerContext& ServerContext::standard() {
    // Never destroyed: connection threads may still use it while the process exits.
    static ServerContext* context = new ServerContext(theConfig(), theLog());
    return *context;
}

ConfigSnapshotPtr ServerContext::settings() const {
    return configuration.snapshot();
}

Store* ServerContext::store() const {
    return theStore();
}

WriterQueues* ServerContext::writerQueues() const {
    return theWriterQueues();
}

time_t ServerContext::now() const {
    return Clock::now();
}
