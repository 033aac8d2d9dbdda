// The Boolean value class of configuration items. No untrusted input; cannot fail.
#include "config/Boolean.h"

#include <cstring>

#include "foundation/String.h"

bool Boolean::isInstanceOf(const char* className) const {
    return std::strcmp(className, "Boolean") == 0 || std::strcmp(className, "Object") == 0;
}

String* Boolean::toString() const {
    return new String(value ? "true" : "false");
}
