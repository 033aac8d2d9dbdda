// Configuration items: typed values published by pointer swap. Untrusted input: value texts from
// the configuration file or the web editor, parsed by Config::parseBoolean/parseInteger (which
// throw on bad texts; the item then keeps its value).
#include "config/ConfigItem.h"

#include <memory>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/Integer.h"
#include "foundation/Exception.h"

namespace {

// Whatever is neither Boolean nor Integer counts as a string, and callers then cast it to String,
// so only these three classes may be passed in. The value must not be null; publish tests for that
// first.
ConfigItem::Type typeOf(const Object* value) {
    if (value->isInstanceOf("Boolean")) return ConfigItem::BooleanType;
    if (value->isInstanceOf("Integer")) return ConfigItem::IntegerType;
    return ConfigItem::StringType;
}

// A String's C string is cached on first use; building it before the value is published means
// concurrent readers only ever read the finished cache.
void prepareForReaders(const Object* value) {
    if (typeOf(value) == ConfigItem::StringType) static_cast<const String*>(value)->cStr();
}

}  // namespace

ConfigItem::ConfigItem(const char* itemName, Object* defaultValue)
    : name(itemName), type(typeOf(defaultValue)) {
    prepareForReaders(defaultValue);
    name.cStr();
    // Every slot needs an object of its own, because the destructor deletes each slot separately;
    // sharing the default would delete it twice.
    values[defaultSlot].store(defaultValue);
    values[editorSlot].store(copyValue(defaultValue));
    values[fileSlot].store(copyValue(defaultValue));
    values[activeSlot].store(copyValue(defaultValue));
    String* empty = new String();
    empty->cStr();
    values[errorSlot].store(empty);
}

// An object is either in a slot or in retired, never in both, so each is deleted once. No reader
// may still hold a reference by then.
ConfigItem::~ConfigItem() {
    for (auto& slot : values) delete slot.load();
    for (Object* value : retired) delete value;
}

// Takes ownership at once, so the value is also deleted when the type check throws or the value
// turns out equal.
void ConfigItem::publish(Slot slot, Object* value) {
    std::unique_ptr<Object> fresh(value);
    // Notes are strings whatever the item's type is, so an Integer item still accepts an error
    // text.
    Type wanted = slot == errorSlot ? StringType : type;
    if (!value || typeOf(value) != wanted)
        throw new Exception("invalid value type for %s", name.cStr());
    std::lock_guard<std::mutex> guard(writeLock);
    // A relaxed load is enough here, since the lock already orders writers; the release store
    // below pairs with the acquire in load().
    Object* current = values[slot].load(std::memory_order_relaxed);
    // Dropping equal values also keeps retired from growing: going from 5 to 5 adds nothing, while
    // 5 to 7 and back to 5 retires two objects.
    if (sameValue(current, value)) return;
    prepareForReaders(value);
    values[slot].store(fresh.release(), std::memory_order_release);
    retired.push_back(current);
}

// Parsing finishes before anything is published, so a text that throws never reaches a slot.
Object* ConfigItem::valueFromText(const char* text) const {
    switch (type) {
        case BooleanType:
            return new Boolean(Config::parseBoolean(text));
        case IntegerType:
            return new Integer(Config::parseInteger(text));
        default:
            return new String(text);
    }
}

void ConfigItem::copyFileToEditor() {
    setEditorValue(copyValue(getFileValue()));
}

void ConfigItem::copyEditorToFile() {
    // applyEditorForm calls this for every item, so the exception has to sit here; otherwise the
    // typed password would become the file value.
    if (name.equals("password")) return;
    setFileValue(copyValue(getEditorValue()));
}

void ConfigItem::copyFileToActive() {
    setActiveValue(copyValue(getFileValue()));
}

// Strings are copied too, so the caller can delete the result whatever the type.
String* ConfigItem::formatValue(const Object* value) {
    switch (typeOf(value)) {
        case BooleanType:
            return new String(static_cast<const Boolean*>(value)->getValue() ? "on" : "off");
        case IntegerType:
            return value->toString();
        default:
            return new String(*static_cast<const String*>(value));
    }
}

Object* ConfigItem::copyValue(const Object* value) {
    switch (typeOf(value)) {
        case BooleanType:
            return new Boolean(static_cast<const Boolean*>(value)->getValue());
        case IntegerType:
            return new Integer(static_cast<const Integer*>(value)->getValue());
        default:
            return new String(*static_cast<const String*>(value));
    }
}

// Values of different types are never equal, so Boolean true does not match Integer 1; the check
// also has to precede the casts, which rely on both types being the same.
bool ConfigItem::sameValue(const Object* a, const Object* b) {
    Type ta = typeOf(a);
    if (ta != typeOf(b)) return false;
    switch (ta) {
        case BooleanType:
            return static_cast<const Boolean*>(a)->getValue() ==
                   static_cast<const Boolean*>(b)->getValue();
        case IntegerType:
            return static_cast<const Integer*>(a)->getValue() ==
                   static_cast<const Integer*>(b)->getValue();
        default:
            return static_cast<const String*>(a)->equals(*static_cast<const String*>(b));
    }
}
