// The system's string type. Untrusted input: indexes (checked by the
// buffer) and texts of any bytes (stored as sign-extended cells, read back as the same bytes).
#include "foundation/String.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "foundation/Diagnostics.h"
#include "foundation/Exception.h"

namespace {
// Makes a null text the six characters "<null>", so the methods below take null without a test of
// their own, and null never counts as the empty text.
const char* orNull(const char* text) {
    return text ? text : "<null>";
}
}  // namespace

String::String() : buffer(new StringBuffer(0, 16)), cstr(nullptr), magic(validMagic) {}

String::String(const char* text)
    : buffer(new StringBuffer(orNull(text))), cstr(nullptr), magic(validMagic) {}

// The copy starts without a cached C string, and a source that has no buffer yields an empty one,
// so every copy owns a buffer of its own.
String::String(const String& other)
    : buffer(other.buffer ? new StringBuffer(*other.buffer) : new StringBuffer(0, 16)),
      cstr(nullptr),
      magic(validMagic) {}

String::String(StringBuffer* heapBuffer) : buffer(heapBuffer), cstr(nullptr), magic(validMagic) {}

String::String(const StringBuffer& source)
    : buffer(new StringBuffer(source)), cstr(nullptr), magic(validMagic) {}

String::~String() {
    // With a wrong magic the pointers can't be relied on, so nothing is freed and the call is only
    // reported.
    if (magic != validMagic) {
        reportDiagnostic(1, "tried to free invalid String");
        return;
    }
    delete buffer;
    delete[] cstr.exchange(nullptr, std::memory_order_acquire);
    buffer = nullptr;
    magic = 0;
}

bool String::isInstanceOf(const char* className) const {
    return std::strcmp(className, "String") == 0 || std::strcmp(className, "Object") == 0;
}

String* String::toString() const {
    return new String(*this);
}

// Drops the cached C string. Every method that alters the characters calls this, or cStr() would
// go on returning the old text. Pointers handed out by cStr() earlier are dead afterwards.
void String::changed() const {
    delete[] cstr.exchange(nullptr, std::memory_order_acquire);
}

StringBuffer& String::buf() {
    return *buffer;
}

String& String::append(const char* text) {
    text = orNull(text);
    changed();
    buf().insert(buf().getLength(), text);
    return *this;
}

String& String::append(const String& text) {
    changed();
    if (text.buffer && text.buffer->getLength() > 0) {
        // Copy the cells first: text may be this very string.
        std::basic_string<int32_t> cells(text.buffer->data(), text.buffer->getLength());
        buf().insertCells(buf().getLength(), cells.data(), static_cast<int>(cells.size()));
    }
    return *this;
}

String& String::append(char c) {
    char text[2] = {c, '\0'};
    return append(text);
}

String& String::append(int n) {
    return append(static_cast<long long>(n));
}

String& String::append(long long n) {
    changed();
    buf().insertLong(buf().getLength(), n);
    return *this;
}

String& String::append(const Exception& e) {
    return append(e.text);
}

void String::assign(const String& other) {
    if (this == &other) return;
    changed();
    if (other.buffer)
        buf() = *other.buffer;
    else
        buf().clear();
}

void String::assign(const char* text) {
    changed();
    buf().clear();
    buf().insert(0, orNull(text));
}

int String::length() const {
    return buffer ? buffer->getLength() : 0;
}

int String::charAt(int index) const {
    // Without a buffer, an empty one stands in, so the caller gets the usual Exception* with len =
    // 0 for any index.
    if (!buffer) {
        StringBuffer empty(0, 16);
        return empty.charAt(index);
    }
    return buffer->charAt(index);
}

const char* String::cStr() const {
    if (!buffer) return "";
    char* cached = cstr.load(std::memory_order_acquire);
    if (cached) return cached;
    char* text = new char[buffer->getLength() + 1];
    // The bytes are complete before the exchange below publishes them; its release order makes
    // them visible to a thread that loads the pointer with acquire. The strong form matters: it
    // fails only if another thread's text is already there, and that failure puts the winner's
    // pointer into cached.
    buffer->copyBytes(text);
    // Two readers may build it at once: the first to publish wins, the other drops its copy.
    if (cstr.compare_exchange_strong(cached, text, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return text;
    delete[] text;
    return cached;
}

// Ignores case, unlike equals(const char*): "ABC" against "abc" gives 0 here, but equals returns
// false.
int String::compareTo(const char* text) const {
    return strcasecmp(cStr(), orNull(text));
}

bool String::equals(const char* text) const {
    // A String without a buffer equals only the empty text; null stands for "<null>" and so
    // doesn't match.
    return buffer ? buffer->equals(text) : !*orNull(text);
}

bool String::equals(const String& other) const {
    return equals(other.cStr());
}

bool String::equalsIgnoreCase(const char* text) const {
    return buffer ? buffer->equalsIgnoreCase(text) : !*orNull(text);
}

bool String::startsWith(const char* text) const {
    return buffer ? buffer->startsWith(text) : !*orNull(text);
}

bool String::endsWith(const char* text) const {
    return buffer ? buffer->endsWith(text) : !*orNull(text);
}

int String::indexOf(const char* text, int from) const {
    // Gives what an empty buffer would: the empty text is found at 0 unless from is beyond the
    // end, anything else is -1.
    if (!buffer) return *orNull(text) || from > 0 ? -1 : 0;
    return buffer->indexOf(text, from);
}

int String::lastIndexOf(const char* text) const {
    if (!buffer) return *orNull(text) ? -1 : 0;
    return buffer->lastIndexOf(text);
}

String* String::substring(int from) const {
    return substring(from, length());
}

String* String::substring(int from, int to) const {
    StringBuffer empty(0, 16);
    const StringBuffer& source = buffer ? *buffer : empty;
    // The buffer made by substring passes into the new String, which deletes it. Indexes out of
    // range throw there.
    return new String(source.substring(from, to));
}

String* String::replace(char a, char b) const {
    // The copy has no cached C string yet, so its cells may be changed directly without calling
    // changed().
    String* result = new String(*this);
    // Sign-extended like the stored cells, or bytes above 127 would never match: 0xE9 is held as
    // -23.
    int32_t from = static_cast<int32_t>(static_cast<signed char>(a));
    int n = result->length();
    for (int i = 0; i < n; i++)
        if (result->buffer->charAt(i) == from) result->buffer->setCharAt(i, b);
    return result;
}
