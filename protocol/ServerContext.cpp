// The server context: the objects of one running server, and the set-up that rebuilds its
// store and writer queues after a configuration load. No untrusted input; the set-up logs a
// store that cannot be built instead of throwing.
#include "protocol/ServerContext.h"

#include <algorithm>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"
#include "spool/Store.h"

namespace {

// The contexts a reload of their configuration sets up again: those set up once and not yet
// destroyed. Never destroyed: a reload may run while the process exits.
std::mutex servingLock;
std::vector<ServerContext*>& servingContexts() {
    static auto* contexts = new std::vector<ServerContext*>();
    return *contexts;
}

}  // namespace

ServerContext::ServerContext(Config& config, Log& log) : configuration(config), serverLog(log) {}

ServerContext::~ServerContext() {
    {
        std::lock_guard<std::mutex> guard(servingLock);
        std::vector<ServerContext*>& contexts = servingContexts();
        contexts.erase(std::remove(contexts.begin(), contexts.end(), this), contexts.end());
    }
    storeInEffect.store(nullptr);
    queuesInEffect.store(nullptr);
    accountsInEffect.store(nullptr);
}

ServerContext& ServerContext::standard() {
    // Never destroyed: connection threads may still use it while the process exits.
    static ServerContext* context = new ServerContext(theConfig(), theLog());
    return *context;
}

ConfigSnapshotPtr ServerContext::settings() const {
    return configuration.snapshot();
}

time_t ServerContext::now() const {
    return Clock::now();
}

Accounts& ServerContext::accounts() {
    if (Accounts* current = accountsInEffect.load()) return *current;
    std::lock_guard<std::mutex> guard(accountsLock);
    if (accountsInEffect.load() == nullptr) {
        ownedAccounts.reset(new Accounts(settings()->accountsFile.c_str()));
        accountsInEffect.store(ownedAccounts.get());
    }
    return *accountsInEffect.load();
}

void ServerContext::replaceAccounts(std::unique_ptr<Accounts> accounts) {
    std::lock_guard<std::mutex> guard(accountsLock);
    accountsInEffect.store(nullptr);
    ownedAccounts = std::move(accounts);
    accountsInEffect.store(ownedAccounts.get());
}

void ServerContext::replaceStore(std::unique_ptr<Store> store) {
    storeInEffect.store(nullptr);
    if (ownedStore) retiredStores.push_back(std::move(ownedStore));
    ownedStore = std::move(store);
    storeInEffect.store(ownedStore.get());
}

void ServerContext::setUpServices() {
    {
        std::lock_guard<std::mutex> guard(servingLock);
        std::vector<ServerContext*>& contexts = servingContexts();
        if (std::find(contexts.begin(), contexts.end(), this) == contexts.end())
            contexts.push_back(this);
    }
    buildServices();
}

void ServerContext::setUpServicesOver(const Config& config) {
    std::lock_guard<std::mutex> guard(servingLock);
    for (ServerContext* context : servingContexts()) {
        if (&context->configuration == &config) context->buildServices();
    }
}

void ServerContext::buildServices() {
    if (configuration.getErrorLevel() >= Config::errorFatal) return;
    // The queues and the store are built from one snapshot: the settings the reload published.
    ConfigSnapshotPtr settings = configuration.snapshot();

    // No job waits in or holds a queue of the old set: this runs while no connection is open.
    int writers = static_cast<int>(settings->writers.size());
    int count = writers < maxWriterSlots ? writers : maxWriterSlots;
    queueSets.emplace_back(new WriterQueues(configuration, count));
    queuesInEffect.store(queueSets.back().get());
    serverLog.print(5, temp.append("numOfQueues = ").append(count));

    replaceStore(nullptr);
    Store::setWriterProbe(someWriterShortOfData);
    try {
        replaceStore(std::unique_ptr<Store>(new Store(configuration, *settings)));
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        serverLog.print(1, e->text.cStr());
    }
    replaceAccounts(nullptr);
    replaceAccounts(std::unique_ptr<Accounts>(new Accounts(settings->accountsFile.c_str())));
}
