// The Boolean value class of configuration items: an immutable 0/1 value. Immutable so that a
// value can be published to concurrent readers by swapping one pointer.
#pragma once

#include "foundation/Object.h"

class Boolean : public Object {
public:
    explicit Boolean(bool value) : value(value) {}

    // True for "Boolean" and "Object".
    bool isInstanceOf(const char* className) const override;
    // A new heap String "true" or "false"; the caller deletes it.
    String* toString() const override;

    bool getValue() const { return value; }

private:
    const bool value;
};
