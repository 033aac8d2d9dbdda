// A small reader of JSON documents, enough for the server's status document: objects, arrays,
// strings (with \u escapes, surrogate pairs included), numbers, true, false and null. Reads
// untrusted bytes from the network: nesting is limited, and anything malformed throws
// JsonError with the offset where reading stopped.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tukp {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonValue {
public:
    enum Kind { Null, Boolean, Number, String, Array, Object };

    Kind kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;              // Array
    std::map<std::string, JsonValue> members;  // Object

    bool isNull() const { return kind == Null; }
    // The member name of an object; a null value when this is no object or it has none.
    const JsonValue& operator[](const std::string& name) const;
    // The number as a whole number (0 when it is no number).
    long long integer() const { return kind == Number ? static_cast<long long>(number) : 0; }
    // The text of a string (empty when it is no string).
    const std::string& str() const;

    // Reads a whole document; throws JsonError.
    static JsonValue parse(const std::string& document);
};

}  // namespace tukp
