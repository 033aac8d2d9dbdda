// The Integer value class of configuration items: an immutable signed 32-bit value, swapped as a
// whole when a setting changes so that concurrent readers never see a half-written number.
#pragma once

#include <cstdint>

#include "foundation/Object.h"

class Integer : public Object {
public:
    explicit Integer(int32_t value) : value(value) {}

    // True for "Integer" and "Object".
    bool isInstanceOf(const char* className) const override;
    // A new heap String with the decimal form; the caller deletes it.
    String* toString() const override;

    int32_t getValue() const { return value; }

private:
    const int32_t value;
};
