// The system's string type. Message texts are built as MessageText chains
// (foundation/MessageText.h), which own their text; a String is owned like any other value.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Object.h"
#include "foundation/StringBuffer.h"

class Exception;

class String : public Object {
public:
    static constexpr int32_t validMagic = 0x12488421;

    String();
    String(const char* text);  // NOLINT: implicit on purpose, like a literal
    String(const String& other);
    // Takes ownership of a heap buffer.
    explicit String(StringBuffer* heapBuffer);
    explicit String(const StringBuffer& buffer);
    ~String() override;

    String& operator=(const String& other) {
        assign(other);
        return *this;
    }

    bool isInstanceOf(const char* className) const override;
    String* toString() const override;

    String& append(const char* text);
    String& append(const String& text);
    String& append(char c);
    String& append(int n);
    String& append(unsigned int n) { return append(static_cast<long long>(n)); }
    String& append(long n) { return append(static_cast<long long>(n)); }
    String& append(unsigned long n) { return append(static_cast<long long>(n)); }
    String& append(long long n);
    String& append(const Exception& e);

    void assign(const String& other);
    void assign(const char* text);

    int length() const;
    int charAt(int index) const;
    // The characters as a NUL-terminated C string; cached until the next change.
    const char* cStr() const;

    int compareTo(const char* text) const;
    bool equals(const char* text) const;
    bool equals(const String& other) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;

    // New heap Strings: the caller deletes them.
    String* substring(int from) const;
    String* substring(int from, int to) const;
    String* replace(char a, char b) const;

    const StringBuffer* getBuffer() const { return buffer; }

private:
    void changed() const;
    StringBuffer& buf();

    StringBuffer* buffer;
    // Built on the first cStr() and published whole with one atomic exchange, so threads that
    // read the same unchanging String (a configuration value, say) never see it half built.
    mutable std::atomic<char*> cstr;
    int32_t magic;
};
