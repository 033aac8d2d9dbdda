// Growable character array with 32-bit cells. Untrusted input: indexes from callers, checked by
// charAt/setCharAt/substring, which throw Exception* with the indexes involved.
#include "foundation/StringBuffer.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/Diagnostics.h"
#include "foundation/Exception.h"
#include "foundation/String.h"

namespace {
// The instance monitor counts in slots of its own per thread (a thread takes the next slot at
// its first string; beyond the number of slots threads share them): every string of every
// connection thread changing the same counters would pass their cache line from core to core
// many times per request. The sums are exact whenever no other thread counts meanwhile.
constexpr unsigned counterSlots = 64;
// Constructions counted in one slot between two looks at the threshold (a reading of the count
// looks as well).
constexpr long long checkInterval = 1024;

// The 64-byte alignment keeps two slots from sharing a cache line of that size.
struct alignas(64) CounterSlot {
    std::atomic<long long> created{0};
    // A buffer may be made in one thread and deleted in another, so a single slot can show more
    // destroyed than created. Only the sum over all slots means anything.
    std::atomic<long long> destroyed{0};
};

CounterSlot counterSlot[counterSlots];
std::atomic<unsigned> slotsTaken{0};
std::atomic<int> threshold{100};

CounterSlot& ownSlot() {
    // Runs once per thread, at its first count. The 65th thread gets 64 % 64 = 0 and shares the
    // first slot, which is why the counters are atomic.
    thread_local CounterSlot* slot = &counterSlot[slotsTaken++ % counterSlots];
    return *slot;
}

long long createdInAll() {
    long long sum = 0;
    for (const CounterSlot& slot : counterSlot) sum += slot.created.load(std::memory_order_relaxed);
    return sum;
}

int existingInAll() {
    long long sum = 0;
    for (const CounterSlot& slot : counterSlot)
        sum += slot.created.load(std::memory_order_relaxed) -
               slot.destroyed.load(std::memory_order_relaxed);
    return static_cast<int>(sum);
}

// A line each time the existing count has passed the next hundred.
int checkThreshold() {
    int now = existingInAll();
    int limit = threshold.load();
    // Of several threads that saw the same limit, only the one whose exchange succeeds writes the
    // line. The limit rises by one hundred per line and never falls: with 350 existing and a limit
    // of 100, this check reports and sets 200, and the next one reports again.
    if (now > limit && threshold.compare_exchange_strong(limit, limit + 100)) {
        char line[128];
        std::snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %d", createdInAll(),
                      now);
        reportDiagnostic(1, line);
    }
    return now;
}

// Goes through signed char so that the cell is the same whether plain char is signed or not: byte
// 0xE9 becomes -23, and narrowing it to char gives the byte back.
int32_t cellOf(char c) { return static_cast<int32_t>(static_cast<signed char>(c)); }
}  // namespace

void StringBuffer::countConstruction() {
    CounterSlot& slot = ownSlot();
    // fetch_add returns the old value, hence the + 1. The sum over all slots is then taken only at
    // this slot's 1024th, 2048th and so on construction, which keeps the usual one cheap.
    long long made = slot.created.fetch_add(1, std::memory_order_relaxed) + 1;
    if (made % checkInterval == 0) checkThreshold();
}

// A negative capacity counts as 0 and a growth of 0 or less as 16. The increment must stay
// positive, because ensureFree adds it until there is room and would otherwise loop forever.
StringBuffer::StringBuffer(int initialCapacity, int growth)
    : chars(nullptr), length(0), capacity(initialCapacity < 0 ? 0 : initialCapacity),
      increment(growth > 0 ? growth : 16) {
    chars = new int32_t[capacity > 0 ? capacity : 1];
    countConstruction();
}

// The array fits the text exactly, so the first insertion afterwards reallocates.
StringBuffer::StringBuffer(const char* text) : chars(nullptr), length(0), capacity(0), increment(16) {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    capacity = n;
    chars = new int32_t[n > 0 ? n : 1];
    for (int i = 0; i < n; i++) chars[i] = cellOf(text[i]);
    length = n;
    countConstruction();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars(nullptr), length(other.length), capacity(other.capacity), increment(other.increment) {
    chars = new int32_t[capacity > 0 ? capacity : 1];
    // Only length cells are copied; the spare ones up to capacity were never given a value.
    std::memcpy(chars, other.chars, sizeof(int32_t) * length);
    countConstruction();
}

// heapBuffer must come from new and must not be used afterwards. The deletion counts as one
// destroyed and this object as one created, so the existing count stays the same.
StringBuffer::StringBuffer(StringBuffer* heapBuffer)
    : chars(heapBuffer->chars), length(heapBuffer->length), capacity(heapBuffer->capacity),
      increment(heapBuffer->increment) {
    // Has to come before the delete, whose destructor would otherwise free the array now owned
    // here.
    heapBuffer->chars = nullptr;
    heapBuffer->length = heapBuffer->capacity = 0;
    delete heapBuffer;
    countConstruction();
}

StringBuffer::StringBuffer(String* source, bool deleteSource)
    : chars(nullptr), length(0), capacity(0), increment(16) {
    const StringBuffer* from = source->getBuffer();
    int n = from ? from->length : 0;
    capacity = n;
    chars = new int32_t[n > 0 ? n : 1];
    if (n) std::memcpy(chars, from->chars, sizeof(int32_t) * n);
    length = n;
    // Only after the copy, because from belongs to source.
    if (deleteSource) delete source;
    countConstruction();
}

StringBuffer::~StringBuffer() {
    delete[] chars;
    ownSlot().destroyed.fetch_add(1, std::memory_order_relaxed);
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this == &other) return *this;
    // Allocated before the old array is freed, so if new throws, this buffer keeps its contents.
    int32_t* fresh = new int32_t[other.capacity > 0 ? other.capacity : 1];
    std::memcpy(fresh, other.chars, sizeof(int32_t) * other.length);
    delete[] chars;
    chars = fresh;
    length = other.length;
    capacity = other.capacity;
    increment = other.increment;
    return *this;
}

void StringBuffer::assignFrom(StringBuffer* heapBuffer) {
    // Without this test the buffer would free its own array and then delete itself.
    if (heapBuffer == this) return;
    delete[] chars;
    chars = heapBuffer->chars;
    length = heapBuffer->length;
    capacity = heapBuffer->capacity;
    increment = heapBuffer->increment;
    heapBuffer->chars = nullptr;
    heapBuffer->length = heapBuffer->capacity = 0;
    delete heapBuffer;
}

// Bytes above 127 come back as negative numbers, 0xE9 as -23, so compare the result with a
// sign-extended value.
int StringBuffer::charAt(int index) const {
    if (index < 0 || index >= length)
        throw new Exception(temp.append("StringBuffer::charAt:")
                                .append(" index = ")
                                .append(index)
                                .append(", len = ")
                                .append(length));
    return chars[index];
}

void StringBuffer::setCharAt(int index, int c) {
    if (index < 0 || index >= length)
        throw new Exception(temp.append("StringBuffer::setCharAt:")
                                .append(" index = ")
                                .append(index)
                                .append(", len = ")
                                .append(length));
    // Stored as given, without narrowing. The searches compare with sign-extended cells, so a byte
    // above 127 has to arrive as its negative value to be found again.
    chars[index] = c;
}

StringBuffer* StringBuffer::substring(int beginIndex, int endIndex) const {
    // endIndex is exclusive and may equal length; equal indexes give an empty buffer. With five
    // characters, 1 and 4 yield the three at 1, 2 and 3.
    if (beginIndex < 0 || endIndex < beginIndex || endIndex > length)
        throw new Exception(temp.append("StringBuffer::substring:")
                                .append(" beginIndex = ")
                                .append(beginIndex)
                                .append(", endIndex = ")
                                .append(endIndex)
                                .append(", len = ")
                                .append(length));
    int n = endIndex - beginIndex;
    StringBuffer* result = new StringBuffer(n, increment);
    if (n) std::memcpy(result->chars, chars + beginIndex, sizeof(int32_t) * n);
    result->length = n;
    return result;
}

// Does nothing while the spare room suffices. With length and capacity 10, an increment of 16 and
// n = 20, the capacity goes to 26, which leaves only 16 free, and then to 42. Pointers from data()
// are dead after a reallocation.
void StringBuffer::ensureFree(int n) {
    if (capacity - length >= n) return;
    int newCapacity = capacity;
    while (newCapacity - length < n) newCapacity += increment;
    int32_t* fresh = new int32_t[newCapacity];
    if (length) std::memcpy(fresh, chars, sizeof(int32_t) * length);
    delete[] chars;
    chars = fresh;
    capacity = newCapacity;
}

// An index outside the text is moved to the nearer end instead of throwing as charAt does. cells
// must not point into this buffer, since ensureFree may free the array they are in.
void StringBuffer::insertCells(int index, const int32_t* cells, int count) {
    if (count <= 0) return;
    if (index < 0) index = 0;
    if (index > length) index = length;
    ensureFree(count);
    // memmove, as the tail may overlap its new place. Inserting "XY" at 1 into "abc" moves "bc"
    // from 1 to 3 and gives "aXYbc".
    std::memmove(chars + index + count, chars + index, sizeof(int32_t) * (length - index));
    std::memcpy(chars + index, cells, sizeof(int32_t) * count);
    length += count;
}

void StringBuffer::insert(int index, char c) {
    int32_t cell = cellOf(c);
    insertCells(index, &cell, 1);
}

void StringBuffer::insert(int index, const char* text) {
    if (!text) text = "<null>";
    insert(index, text, 0, static_cast<int>(std::strlen(text)));
}

// Works like insertCells but widens each byte on the way in. count alone sets the end, so a zero
// byte is stored like any other.
void StringBuffer::insert(int index, const char* bytes, int offset, int count) {
    if (count <= 0) return;
    if (index < 0) index = 0;
    if (index > length) index = length;
    ensureFree(count);
    std::memmove(chars + index + count, chars + index, sizeof(int32_t) * (length - index));
    for (int i = 0; i < count; i++) chars[index + i] = cellOf(bytes[offset + i]);
    length += count;
}

void StringBuffer::insertLong(int index, long long n) {
    // Digits come from the least significant end, each inserted at the same index, so they end
    // up in reading order. Working on the negative side keeps the most negative value exact.
    if (n == 0) {
        insert(index, '0');
        return;
    }
    bool negative = n < 0;
    long long v = negative ? n : -n;
    while (v != 0) {
        // v is zero or below, so v % 10 lies in -9..0 and the subtraction adds the digit. For -120
        // the text at index grows as "0", "20", "120", and the sign goes in front last.
        insert(index, static_cast<char>('0' - (v % 10)));
        v /= 10;
    }
    if (negative) insert(index, '-');
}

void StringBuffer::insertInt(int index, int n) { insertLong(index, n); }

// Removes start..end-1 after limiting both to the text; an empty or reversed range changes
// nothing. Removing 1 to 3 from "abcdef" leaves "adef", and the capacity stays.
void StringBuffer::remove(int start, int end) {
    if (start < 0) start = 0;
    if (end > length) end = length;
    if (end <= start) return;
    std::memmove(chars + start, chars + end, sizeof(int32_t) * (length - end));
    length -= end - start;
}

// Makes no bounds check: callers first ensure that pos + textLength is at most length.
bool StringBuffer::matchesAt(int pos, const char* text, int textLength) const {
    for (int i = 0; i < textLength; i++)
        if (chars[pos + i] != cellOf(text[i])) return false;
    return true;
}

int StringBuffer::indexOf(const char* text, int from) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    if (from < 0) from = 0;
    // An empty text matches at once at from, even when from equals length; beyond that the result
    // is -1.
    for (int pos = from; pos + n <= length; pos++)
        if (matchesAt(pos, text, n)) return pos;
    return -1;
}

int StringBuffer::lastIndexOf(const char* text) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    // A text longer than the buffer starts this below 0 and gives -1. An empty text matches at
    // length.
    for (int pos = length - n; pos >= 0; pos--)
        if (matchesAt(pos, text, n)) return pos;
    return -1;
}

bool StringBuffer::startsWith(const char* text) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    return n <= length && matchesAt(0, text, n);
}

bool StringBuffer::endsWith(const char* text) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    return n <= length && matchesAt(length - n, text, n);
}

bool StringBuffer::equals(const char* text) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    return n == length && matchesAt(0, text, n);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    if (!text) text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    if (n != length) return false;
    for (int i = 0; i < n; i++)
        if (std::toupper(static_cast<unsigned char>(chars[i])) !=
            std::toupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

void StringBuffer::copyBytes(char* out) const {
    for (int i = 0; i < length; i++) out[i] = static_cast<char>(chars[i]);
    out[length] = '\0';
}

long long StringBuffer::createdCount() { return createdInAll(); }
int StringBuffer::existingCount() { return checkThreshold(); }
int StringBuffer::monitorThreshold() { return threshold.load(); }
