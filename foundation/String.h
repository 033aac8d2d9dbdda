// The system's string type. Message texts are built by chaining appends on the process-wide
// sentinel `temp`: the first append creates a heap String flagged temporary and later appends
// extend it, so `temp.append("x").append(5)` yields one new String; the consumer frees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Object.h"
#include "foundation/StringBuffer.h"

class Exception;

class String : public Object {
public:
    static constexpr int32_t validMagic = 0x12488421;
    struct SentinelTag {};

    String();
    String(const char* text);  // NOLINT: implicit on purpose, like a literal
    String(const String& other);
    // Takes over the buffer of a heap String and deletes that object.
    explicit String(String* heapString);
    // Takes ownership of a heap buffer.
    explicit String(StringBuffer* heapBuffer);
    explicit String(const StringBuffer& buffer);
    // Only for the sentinel: constant-initialised, so it exists before any constructor runs.
    constexpr explicit String(SentinelTag)
        : buffer(nullptr), cstr(nullptr), temporary(false), magic(validMagic) {}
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
    // Appends the text of a heap String to base and deletes it; on the sentinel the part itself
    // is marked temporary and returned.
    static String& concat(String& base, String* temporaryPart);

    void assign(const String& other);
    void assign(const char* text);
    // Swaps contents with a heap String and deletes it.
    void assignTemporary(String* heapString);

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

    // New heap Strings, not temporary: the caller deletes them.
    String* substring(int from) const;
    String* substring(int from, int to) const;
    String* replace(char a, char b) const;

    bool isTemporary() const { return temporary; }
    void setTemporary(bool value) { temporary = value; }
    bool isSentinel() const;
    const StringBuffer* getBuffer() const { return buffer; }

    // Deletes a temporary heap String; a non-temporary one is left alone and logged as a misuse.
    static void free(String* s);
    // Deletes a heap String only when it is temporary, silently. For consumers that are handed
    // either a temporary chain or a String that somebody else owns.
    static void release(String* s);

private:
    String& appendToNew(const char* text);
    void changed() const;
    StringBuffer& buf();

    StringBuffer* buffer;
    // Built on the first cStr() and published whole with one atomic exchange, so threads that
    // read the same unchanging String (a configuration value, say) never see it half built.
    mutable std::atomic<char*> cstr;
    bool temporary;
    int32_t magic;
};

// The process-wide sentinel. Never changed; appending to it creates a new temporary String.
extern String temp;
