// The configuration object: item table, typed accessors, value parsers and the configuration
// error. Untrusted input: item names asked for by other code and value texts from the
// configuration files and the web editor; bad names and texts throw an Exception to the caller.
#include "config/Config.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/Boolean.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "config/Integer.h"
#include "config/PasswordFile.h"
#include "foundation/Exception.h"

namespace {
// The log reads its settings from the process-wide configuration, live (a reload or a test that
// changes a value is seen by the next message).
class ConfigLogSettings : public LogSettings {
public:
    explicit ConfigLogSettings(const Config& config) : config(config) {}
    int level() const override { return config.logLevel; }
    bool supportForm() const override { return config.supportForm; }
    // From the snapshot, never the cached text a reload assigns anew while this thread reads.
    bool debugNames(const char* name) const override { return config.snapshot()->debugs(name); }
    bool logDir(std::string& dir) const override {
        try {
            dir = config.getActiveValue("logDir").cStr();
            return true;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            return false;
        } catch (const char*) {
            return false;
        }
    }

private:
    const Config& config;
};

Config* createProcessConfig() {
    Config* config = new Config();
    static ConfigLogSettings* logSettings = new ConfigLogSettings(*config);
    Log::useSettings(logSettings);
    return config;
}
}  // namespace

Config& theConfig() {
    static Config* config = createProcessConfig();  // never destroyed, like the log
    return *config;
}

std::mutex& configEditorLock() {
    static std::mutex* lock = new std::mutex();  // never destroyed: threads may hold it at exit
    return *lock;
}

Config::Config() : groupName(nullptr), organization(nullptr), userName(nullptr) {
    table.store(new ItemTable());
    setText(groupName, "tukserve");
    setText(organization, "unknown");
    setText(userName, "tukserve");
    publishSnapshot();
}

namespace {
// Counts the publications of every configuration; a thread's copy of a snapshot is current as
// long as the count has not moved since the copy was made.
std::atomic<unsigned long long> publications{0};

// The snapshot a thread read last, held through a reference count of the thread's own: every
// connection reads the settings several times, and the shared count (and the lock the library
// takes for an atomic load) would pass the same cache lines from core to core for each read.
struct ThreadSnapshot {
    const Config* config = nullptr;
    unsigned long long publication = 0;
    ConfigSnapshotPtr snapshot;
};
thread_local ThreadSnapshot lastRead;
}  // namespace

ConfigSnapshotPtr Config::snapshot() const {
    unsigned long long now = publications.load(std::memory_order_acquire);
    ThreadSnapshot& mine = lastRead;
    if (mine.config == this && mine.publication == now && mine.snapshot) return mine.snapshot;
    ConfigSnapshotPtr shared = std::atomic_load(&published);
    const ConfigSnapshot* values = shared.get();
    // The thread's own count keeps the shared one (and so the snapshot) alive.
    mine.snapshot = ConfigSnapshotPtr(values, [held = std::move(shared)](const ConfigSnapshot*) {});
    mine.config = this;
    mine.publication = now;
    return mine.snapshot;
}

void Config::publishSnapshot() {
    std::atomic_store(&published, ConfigSnapshotPtr(std::make_shared<const ConfigSnapshot>(*this)));
    publications.fetch_add(1, std::memory_order_acq_rel);
}

Config::~Config() {
    ItemTable* current = table.load();
    for (ConfigItem* item : current->items) delete item;
    delete current;
    for (ItemTable* old : retiredTables) delete old;
    for (ConfigItem* item : retiredItems) delete item;
    std::free(const_cast<char*>(eMailOnError));
    std::free(const_cast<char*>(groupName));
    std::free(const_cast<char*>(organization));
    std::free(const_cast<char*>(userName));
    for (char* text : retiredTexts) std::free(text);
    delete mimeTypes.load();
    for (const std::string* old : retiredMimeTypes) delete old;
}

void Config::setText(const char*& field, const char* value) {
    if (field && value && std::strcmp(field, value) == 0) return;
    char* fresh = value ? strdup(value) : nullptr;
    std::lock_guard<std::mutex> guard(textLock);
    const char* old = field;
    field = fresh;
    if (old) retiredTexts.push_back(const_cast<char*>(old));
}

// ---- item table ---------------------------------------------------------------------------

int Config::search(const ItemTable& t, const char* name) const {
    int low = 0;
    int high = static_cast<int>(t.items.size()) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = strcasecmp(t.items[middle]->getName().cStr(), name);
        if (order == 0) return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

ConfigItem* Config::findItem(const char* name) const {
    if (!name) return nullptr;
    const ItemTable& t = items();
    int index = search(t, name);
    return index < 0 ? nullptr : t.items[index];
}

int Config::indexOf(const char* name) const {
    int index = name ? search(items(), name) : -1;
    if (index < 0) throw new Exception("%s does not exist", name ? name : "<null>");
    return index;
}

ConfigItem* Config::getItem(int index) const {
    const ItemTable& t = items();
    if (index < 0 || index >= static_cast<int>(t.items.size())) return nullptr;
    return t.items[index];
}

int Config::getItemCount() const {
    return static_cast<int>(items().items.size());
}

ConfigItem& Config::itemOrThrow(const char* name) const {
    ConfigItem* item = findItem(name);
    if (!item) throw new Exception("%s does not exist", name ? name : "<null>");
    return *item;
}

// The table only grows (the fixed 200 entries of older versions could not hold 20 writers with
// all their items); each insertion publishes a new sorted copy.
int Config::addItem(ConfigItem* item) {
    std::unique_ptr<ConfigItem> owned(item);
    std::lock_guard<std::mutex> guard(tableLock);
    ItemTable* current = table.load(std::memory_order_relaxed);
    const char* name = item->getName().cStr();
    if (search(*current, name) >= 0) throw new Exception("%s already exists", name);
    std::unique_ptr<ItemTable> fresh(new ItemTable());
    fresh->items.reserve(current->items.size() + 1);
    size_t index = 0;
    while (index < current->items.size() &&
           strcasecmp(current->items[index]->getName().cStr(), name) < 0)
        index++;
    fresh->items.assign(current->items.begin(), current->items.begin() + index);
    fresh->items.push_back(owned.release());
    fresh->items.insert(fresh->items.end(), current->items.begin() + index, current->items.end());
    retiredTables.push_back(current);
    table.store(fresh.release(), std::memory_order_release);
    return static_cast<int>(index);
}

// Items of an emptied table are kept alive: references to their values may still be held.
void Config::clearItems() {
    std::lock_guard<std::mutex> guard(tableLock);
    ItemTable* current = table.load(std::memory_order_relaxed);
    retiredItems.insert(retiredItems.end(), current->items.begin(), current->items.end());
    retiredTables.push_back(current);
    table.store(new ItemTable(), std::memory_order_release);
}

// ---- typed accessors ----------------------------------------------------------------------

String& Config::getActiveValue(const char* name) const {
    ConfigItem& item = itemOrThrow(name);
    if (!item.isString()) throw new Exception("invalid item in getActiveValue");
    return *const_cast<String*>(static_cast<const String*>(item.getActiveValue()));
}

bool Config::getActiveBoolean(const char* name) const {
    ConfigItem& item = itemOrThrow(name);
    if (!item.isBoolean()) throw new Exception("invalid item in getActiveBoolean");
    return static_cast<const Boolean*>(item.getActiveValue())->getValue();
}

int Config::getActiveInt(const char* name) const {
    ConfigItem& item = itemOrThrow(name);
    if (!item.isInteger()) throw new Exception("invalid item in getActiveInt");
    return static_cast<const Integer*>(item.getActiveValue())->getValue();
}

String& Config::getDefaultValue(const char* name) const {
    ConfigItem& item = itemOrThrow(name);
    if (!item.isString()) throw new Exception("invalid item in getDefaultValue");
    return *const_cast<String*>(static_cast<const String*>(item.getDefaultValue()));
}

bool Config::getEditorBoolean(const char* name) const {
    ConfigItem& item = itemOrThrow(name);
    if (!item.isBoolean()) throw new Exception("invalid item in getEditorBoolean");
    if (item.getName().equals("useUTF8")) {
        configLog(5, temp.append("mkisofsWithUTF8=").append(mkisofsWithUTF8 ? 1 : 0));
        return mkisofsWithUTF8;
    }
    return static_cast<const Boolean*>(item.getEditorValue())->getValue();
}

int Config::getWriterInt(int writerIndex, const char* suffix) {
    if (writerIndex < 0 || writerIndex >= WriterRecord::maxWriters)
        throw new Exception("invalid writer index %d", writerIndex);
    const String& writerName = writers[writerIndex].name;
    String numberKey(writerName);
    numberKey.append(".no");
    int number = getActiveInt(numberKey.cStr());
    String key(writerName);
    key.append(".").append(suffix);
    ConfigItem* item = findItem(key.cStr());
    if (!item) {
        try {
            addItem(new ConfigItem(key.cStr(), new Integer(0)));
        } catch (Exception* e) {
            // Another thread created it in the meantime: its value is 0 as well.
            std::unique_ptr<Exception> guard(e);
        }
        return 0;
    }
    if (number < 1) return 0;
    return getActiveInt(key.cStr());
}

// ---- value parsers ------------------------------------------------------------------------

bool Config::parseBoolean(const char* text) {
    if (!text) throw new Exception("invalid boolean");
    while (*text == ' ' || *text == '\t') text++;
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) length--;
    static const char* const trueWords[] = {"1", "on", "true"};
    static const char* const falseWords[] = {"0", "off", "false"};
    for (const char* word : trueWords)
        if (std::strlen(word) == length && strncasecmp(text, word, length) == 0) return true;
    for (const char* word : falseWords)
        if (std::strlen(word) == length && strncasecmp(text, word, length) == 0) return false;
    throw new Exception("invalid boolean");
}

int Config::parseInteger(const char* text) {
    if (!text) throw new Exception("invalid integer <<null>>");
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = *p == '-';
    if (negative) p++;
    long long value = 0;
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Refuse what does not fit rather than wrap into another number.
            if (value > static_cast<long long>(INT_MAX) + 1) break;
            continue;
        }
        if (p[0] == 'o' && p[1] == 'f') return 0;
        if (p[0] == 'o' && p[1] == 'n') return 1;
        break;
    }
    if (*p || (!negative && value > INT_MAX))
        throw new Exception(temp.append("invalid integer <").append(text).append(">"));
    return static_cast<int>(negative ? -value : value);
}

// ---- configuration error ------------------------------------------------------------------

void Config::setError(int level, const String& text, const String& help) {
    std::lock_guard<std::mutex> guard(errorMutex);
    if (errorLevel >= level) return;
    errorText.assign(text);
    errorHelp.assign(help);
    errorLevel = level;
    errorShown.store(errorText.length() > 0);
}

void Config::setError(int level, const char* text, const char* help) {
    setError(level, String(text), String(help ? help : ""));
}

void Config::clearError() {
    std::lock_guard<std::mutex> guard(errorMutex);
    errorText.assign("");
    errorHelp.assign("");
    errorLevel = 0;
    errorShown.store(false);
}

int Config::getErrorLevel() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return errorLevel;
}

String Config::getErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return String(errorText);
}

bool Config::hasErrorText() const {
    return errorShown.load();
}

String Config::getErrorHelp() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return String(errorHelp);
}

// ---- web editor password ------------------------------------------------------------------

String Config::passwordFilePath() const {
    return joinPath(configDir.cStr(), "password");
}

String Config::getPassword() const {
    String stored;
    if (!PasswordFile::read(passwordFilePath().cStr(), stored)) return String(defaultPassword);
    return stored;
}

void Config::setPassword(const char* text) {
    PasswordFile::write(passwordFilePath().cStr(), text, static_cast<uid_t>(userId),
                        static_cast<gid_t>(groupId));
}

bool Config::checkPassword(const char* typed) const {
    String stored;
    if (!PasswordFile::read(passwordFilePath().cStr(), stored)) return false;
    return PasswordFile::matches(stored, typed);
}
