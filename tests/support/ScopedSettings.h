// Settings for one test, and a server context over them. ScopedSettings changes items and plain
// fields of the configuration it is given, publishes a new snapshot after every change so that
// code reading the settings in effect sees it, and puts every value back (and publishes again)
// when it goes out of scope, in reverse order. TestContext and PrivateContext add the server
// context a test hands to the code under test.
//
// An item a test names that does not exist yet is created with the value given (items cannot
// be removed again; it keeps the value of the first setting after the test). The cached
// settings (debug, imageOnTheFly, logLevel, maxMBytesInSpoolDir, maxMBytesPerSession,
// reservedMBytes, supportForm) are set by their item names; their plain fields follow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "protocol/ServerContext.h"

class ScopedSettings {
public:
    // config must outlive the object.
    explicit ScopedSettings(Config& config) : config(config) {}
    ~ScopedSettings() { restore(); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    // A string, integer or boolean item.
    ScopedSettings& set(const char* name, const char* text) { return item(name, new String(text)); }
    ScopedSettings& set(const char* name, const std::string& text) {
        return set(name, text.c_str());
    }
    ScopedSettings& set(const char* name, int value) { return item(name, new Integer(value)); }
    ScopedSettings& set(const char* name, bool value) { return item(name, new Boolean(value)); }

    // A plain field of the configuration (removeSessions, writerCount, userId, a writer record).
    template <typename T, typename V>
    ScopedSettings& field(T& target, V value) {
        T saved = target;
        T* where = &target;
        undo.push_back([where, saved] { *where = saved; });
        target = value;
        config.publishSnapshot();
        return *this;
    }

    // Puts everything back now (also done by the destructor); the object can be used again.
    void restore() {
        if (undo.empty()) return;
        while (!undo.empty()) {
            undo.back()();
            undo.pop_back();
        }
        config.refreshCachedFields();
    }

private:
    ScopedSettings& item(const char* name, Object* value) {
        std::unique_ptr<Object> fresh(value);
        ConfigItem* existing = config.findItem(name);
        if (!existing) {
            config.addItem(new ConfigItem(name, fresh.release()));
        } else {
            std::shared_ptr<Object> saved(ConfigItem::copyValue(existing->getActiveValue()));
            std::string key = name;
            Config* owner = &config;
            undo.push_back([owner, key, saved] {
                if (ConfigItem* again = owner->findItem(key.c_str()))
                    again->setActiveValue(ConfigItem::copyValue(saved.get()));
            });
            existing->setActiveValue(fresh.release());
        }
        config.refreshCachedFields();
        return *this;
    }

    Config& config;
    std::vector<std::function<void()>> undo;  // one step back per change, newest last
};

// A server context over the process's configuration and log, with settings of the test's own:
// for code that reads the process's settings besides the context's (the log, the process
// runner, the job history's sink). The context has a store, writer queues and an accounts
// object of its own once the test sets them up (context.setUpServices(), replaceStore,
// replaceAccounts); they go with it. The settings are put back before the context goes.
struct TestContext {
    ServerContext context{theConfig(), theLog()};
    ScopedSettings settings{context.config()};
};

// A server context over a configuration of the test's own, which starts without items (a test
// sets the ones the code under test reads). Nothing set here reaches the process's
// configuration, and code that still read the process's values instead of the context's would
// not see the test's settings.
struct PrivateContext {
    Config config;
    ScopedSettings settings{config};
    ServerContext context{config, theLog()};
};
