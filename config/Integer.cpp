// The Integer value class of configuration items. No untrusted input; cannot fail.
#include "config/Integer.h"

#include <cstring>

#include "foundation/String.h"

bool Integer::isInstanceOf(const char* className) const {
    return std::strcmp(className, "Integer") == 0 || std::strcmp(className, "Object") == 0;
}

String* Integer::toString() const {
    String* text = new String();
    text->append(static_cast<int>(value));
    return text;
}
