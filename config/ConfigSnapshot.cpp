// The immutable snapshot of the settings in effect. Untrusted input: item names asked for by
// other code; an unknown name or a wrong type throws an Exception to the caller.
#include "config/ConfigSnapshot.h"

#include <strings.h>

#include <algorithm>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Exception.h"

namespace {

// Constructing a std::string from a null pointer is undefined, so a null setting becomes an empty
// string here.
std::string textOf(const char* text) {
    return text ? text : "";
}

// Before the first load the table is empty: no debug categories then.
std::string debugOf(const Config& config) {
    const ConfigItem* item = config.findItem("debug");
    // The type test must come before the cast below, which is unchecked. A missing item or one of
    // another type counts as no debug categories.
    if (!item || !item->isString()) return "";
    return static_cast<const String*>(item->getActiveValue())->cStr();
}

// Only the item knows whether the file set a value: the snapshot's table keeps active values.
std::optional<int> gracetimeOf(const Config& config) {
    const ConfigItem* item = config.findItem("gracetime");
    if (!item || !item->isInteger()) return std::nullopt;
    // A gracetime written in the file but equal to the default counts as not set. With a default
    // of 4, a file value of 4 gives nullopt and a file value of 9 gives 9.
    if (ConfigItem::sameValue(item->getFileValue(), item->getDefaultValue())) return std::nullopt;
    return static_cast<const Integer*>(item->getFileValue())->getValue();
}

}  // namespace

// Members are initialized in the order the header declares them, whatever the order here, so keep
// the two lists alike. Text settings are copied into std::string members, so later changes to
// config do not reach them.
ConfigSnapshot::ConfigSnapshot(const Config& config)
    : debug(debugOf(config)),
      logLevel(config.logLevel),
      imageOnTheFly(config.imageOnTheFly),
      maxMBytesInSpoolDir(config.maxMBytesInSpoolDir),
      maxMBytesPerSession(config.maxMBytesPerSession),
      reservedMBytes(config.reservedMBytes),
      supportForm(config.supportForm),
      removeSessions(config.removeSessions),
      laser(config.laser),
      setuid(config.setuid),
      mkisofsWithUTF8(config.mkisofsWithUTF8),
      maxCopies(config.maxCopies),
      maxSpeed(config.maxSpeed),
      statusPortNo(config.statusPortNo),
      userId(config.userId),
      groupId(config.groupId),
      userName(textOf(config.userName)),
      groupName(textOf(config.groupName)),
      organization(textOf(config.organization)),
      eMailOnError(textOf(config.eMailOnError)),
      configDir(config.configDir.cStr()),
      configFile(config.configFile.cStr()),
      accountsFile(config.accountsFile.cStr()),
      greetingFile(config.greetingFile.cStr()),
      waitForCDFile(config.waitForCDFile.cStr()),
      writerHasCD(config.writerHasCD),
      highestWriterNo(config.highestWriterNo),
      soxVersion(config.copyVersion(config.soxVersion).cStr()),
      gracetimeFromFile(gracetimeOf(config)) {
    // The count is clamped before it is used as a range into the writers array: -1 gives 0, and
    // anything above maxWriters gives maxWriters.
    int inUse = std::min(std::max(config.writerCount, 0), int{WriterRecord::maxWriters});
    writers.assign(config.writers, config.writers + inUse);
    int count = config.getItemCount();
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        const ConfigItem* item = config.getItem(i);
        // Ending at the first null entry leaves a leading part of the sorted table, which is still
        // sorted, so search keeps working.
        if (!item) break;
        const Object* active = item->getActiveValue();
        // The kind field has no default value, so each branch below has to set it.
        Value value;
        value.name = item->getName().cStr();
        if (item->isBoolean()) {
            value.kind = Kind::boolean;
            value.number = static_cast<const Boolean*>(active)->getValue() ? 1 : 0;
        } else if (item->isInteger()) {
            value.kind = Kind::integer;
            value.number = static_cast<const Integer*>(active)->getValue();
        } else {
            // Whatever is neither boolean nor integer is cast to String without a check. A further
            // item type needs its own branch before this one.
            value.kind = Kind::string;
            value.text = static_cast<const String*>(active)->cStr();
        }
        values.push_back(std::move(value));
    }
}

// The item table is kept sorted the same way, so the copy is too; binary search as there.
const ConfigSnapshot::Value* ConfigSnapshot::search(const char* name) const {
    // A null name is treated as unknown: has returns false and find throws.
    if (!name) return nullptr;
    // This finds the first entry not below name, which need not be a match, hence the comparison
    // afterwards. With "devices" and "logDir" in the table, "LOGDIR" stops at "logDir" and
    // matches, while "laser" stops there too and gives null.
    auto it = std::lower_bound(values.begin(), values.end(), name,
                               [](const Value& value, const char* key) {
                                   return strcasecmp(value.name.c_str(), key) < 0;
                               });
    if (it == values.end() || strcasecmp(it->name.c_str(), name) != 0) return nullptr;
    return &*it;
}

const ConfigSnapshot::Value& ConfigSnapshot::find(const char* name) const {
    const Value* value = search(name);
    // The null name is replaced before formatting, because "%s" must not receive a null pointer.
    if (!value) throw new Exception("%s does not exist", name ? name : "<null>");
    return *value;
}

bool ConfigSnapshot::has(const char* name) const {
    return search(name) != nullptr;
}

// The reference points into this snapshot, so the caller has to keep the snapshot alive while
// using it.
const std::string& ConfigSnapshot::text(const char* name) const {
    const Value& value = find(name);
    if (value.kind != Kind::string) throw new Exception("invalid item in getActiveValue");
    return value.text;
}

bool ConfigSnapshot::flag(const char* name) const {
    const Value& value = find(name);
    if (value.kind != Kind::boolean) throw new Exception("invalid item in getActiveBoolean");
    return value.number != 0;
}

int ConfigSnapshot::number(const char* name) const {
    const Value& value = find(name);
    // The kind is compared strictly: a boolean item throws here although its 0 or 1 is kept in the
    // same field.
    if (value.kind != Kind::integer) throw new Exception("invalid item in getActiveInt");
    return value.number;
}

bool ConfigSnapshot::debugs(const char* category) const {
    // An empty category has to be ruled out first, since find("") succeeds in every string. Unlike
    // item names, categories are matched with regard to letter case.
    return category && *category && debug.find(category) != std::string::npos;
}
