// The root of the configuration's value classes (String, Integer, Boolean). An item's type is
// found by asking its value isInstanceOf, which is why this small interface exists at all.
#pragma once

class String;

class Object {
public:
    virtual ~Object() = default;
    // True when className is this class's own name or "Object".
    virtual bool isInstanceOf(const char* className) const = 0;
    // A new heap String with the value's text form; the caller deletes it.
    virtual String* toString() const = 0;
};
