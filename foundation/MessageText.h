// Message texts built by chaining appends on the constant `temp`:
//   theLog().print(3, temp.append("writer ").append(no).append(" is free"));
// The first append makes a MessageText, a value that owns its text; the chain is one temporary
// object that ends with the statement, so nobody frees it and nobody can free it twice.
// Consumers take it as `const String&` (it converts without a copy) like any other String. A
// chain kept for further appends is a variable of its own, `MessageText line = temp.append(...)`;
// bound to a `const String&` variable it would end with its statement.
// Untrusted input: texts of any bytes, only copied. Fails only as String does (out of memory).
#pragma once

#include <utility>

#include "foundation/String.h"

class MessageText {
public:
    MessageText() = default;

    // The same forms as String::append (texts, characters, numbers, an Exception's text).
    template <typename Part>
    MessageText& append(const Part& part) & {
        text.append(part);
        return *this;
    }
    template <typename Part>
    MessageText&& append(const Part& part) && {
        text.append(part);
        return std::move(*this);
    }

    operator const String&() const { return text; }  // NOLINT: used wherever a String is read
    const String& str() const { return text; }
    const char* cStr() const { return text.cStr(); }

private:
    String text;
};

// The start of every chain; it holds nothing and never changes.
struct MessageStart {
    template <typename Part>
    MessageText append(const Part& part) const {
        MessageText text;
        text.append(part);
        return text;
    }
};

inline constexpr MessageStart temp{};
