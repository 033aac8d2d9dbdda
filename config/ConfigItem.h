// One named, typed configuration setting with its four values: the built-in default, the value
// shown in the web editor, the value read from the configuration files and the value in effect.
//
// Values are immutable objects (Boolean, Integer, String) published by swapping a pointer, so a
// thread that reads a value while another replaces it sees either the old or the new one, never
// a torn one. A replaced value is kept alive until the item is destroyed (the process-wide table
// never is), so references handed out by the accessors stay valid.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/Object.h"
#include "foundation/String.h"

class ConfigItem {
public:
    enum Type { BooleanType, IntegerType, StringType };

    // Takes ownership of `defaultValue` (a Boolean, Integer or String); editor, file and active
    // value start as copies of it. The type is decided from the default: Boolean, then Integer,
    // anything else is a string item.
    ConfigItem(const char* name, Object* defaultValue);
    ~ConfigItem();
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    const String& getName() const { return name; }
    Type getType() const { return type; }
    bool isBoolean() const { return type == BooleanType; }
    bool isInteger() const { return type == IntegerType; }
    bool isString() const { return type == StringType; }

    // The current values; never null. Valid for the item's lifetime.
    const Object* getDefaultValue() const { return load(defaultSlot); }
    const Object* getEditorValue() const { return load(editorSlot); }
    const Object* getFileValue() const { return load(fileSlot); }
    const Object* getActiveValue() const { return load(activeSlot); }

    // Replace one value. Take ownership of `value`, which must be of the item's type (otherwise
    // it is deleted and an Exception "invalid value type for " + name is thrown). A value equal
    // to the current one is dropped and the current object stays.
    void setDefaultValue(Object* value) { publish(defaultSlot, value); }
    void setEditorValue(Object* value) { publish(editorSlot, value); }
    void setFileValue(Object* value) { publish(fileSlot, value); }
    void setActiveValue(Object* value) { publish(activeSlot, value); }

    // A new value of the item's type from a text: parseBoolean, parseInteger or the text itself
    // (throws the parse errors "invalid boolean" / "invalid integer <text>").
    Object* valueFromText(const char* text) const;
    void setFileValueText(const char* text) { setFileValue(valueFromText(text)); }
    void setEditorValueText(const char* text) { setEditorValue(valueFromText(text)); }

    void copyFileToEditor();
    // Does nothing for the item "password": its editor value is only the typed current password.
    void copyEditorToFile();
    void copyFileToActive();

    // The HTML note shown beside the item on the configuration page.
    const String& getErrorText() const { return *static_cast<const String*>(load(errorSlot)); }
    void setErrorText(const char* text) { publish(errorSlot, new String(text)); }

    // A new heap String with a value as the configuration file writes it:
    // Booleans "on"/"off", Integers in decimal, Strings as they are.
    static String* formatValue(const Object* value);
    // A new object equal to `value`.
    static Object* copyValue(const Object* value);
    static bool sameValue(const Object* a, const Object* b);

    // Line of the current read of the configuration files that set this key; -1 when not set.
    // Only the thread that reads the files touches it.
    int setLine = -1;

private:
    enum Slot { defaultSlot, editorSlot, fileSlot, activeSlot, errorSlot, slotCount };

    const Object* load(Slot slot) const { return values[slot].load(std::memory_order_acquire); }
    void publish(Slot slot, Object* value);

    const String name;
    Type type;
    std::atomic<Object*> values[slotCount];
    std::mutex writeLock;          // serialises writers of this item; readers never take it
    std::vector<Object*> retired;  // replaced values, kept for readers that may still hold them
};
