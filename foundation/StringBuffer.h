// A growable array of characters, one 32-bit cell per character (a C char sign-extended), that
// grows by a fixed increment. Bounds errors throw Exception* with the offending indexes.
#pragma once

#include <cstdint>

class String;

class StringBuffer {
public:
    StringBuffer(int capacity = 0, int increment = 16);
    explicit StringBuffer(const char* text);
    StringBuffer(const StringBuffer& other);
    // Takes over the array of a heap buffer and deletes that buffer.
    explicit StringBuffer(StringBuffer* heapBuffer);
    // Copies the characters of a String; deletes it afterwards when deleteSource is set.
    StringBuffer(String* source, bool deleteSource);
    ~StringBuffer();

    StringBuffer& operator=(const StringBuffer& other);
    // Takes over the array of a heap buffer and deletes that buffer.
    void assignFrom(StringBuffer* heapBuffer);

    int getLength() const { return length; }
    int getCapacity() const { return capacity; }
    int getIncrement() const { return increment; }
    const int32_t* data() const { return chars; }

    int charAt(int index) const;
    void setCharAt(int index, int c);
    // A new heap buffer with the characters beginIndex..endIndex-1.
    StringBuffer* substring(int beginIndex, int endIndex) const;

    void insert(int index, char c);
    void insert(int index, const char* text);
    void insert(int index, const char* bytes, int offset, int count);
    void insertCells(int index, const int32_t* cells, int count);
    void insertInt(int index, int n);
    void insertLong(int index, long long n);
    void remove(int start, int end);
    // Drops every character; keeps the allocation.
    void clear() { length = 0; }

    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    bool equals(const char* text) const;
    bool equalsIgnoreCase(const char* text) const;

    // Makes room for n more characters, growing by whole increments.
    void ensureFree(int n);

    // Copies the characters, truncated to bytes, into out (which has length+1 bytes) with a NUL.
    void copyBytes(char* out) const;

    // Instance monitor: diagnostics only. Each thread counts for itself; these are the sums
    // (exact while no other thread makes or ends buffers). existingCount also writes the
    // monitor line when it is due, which constructions otherwise do every so often.
    static long long createdCount();
    static int existingCount();
    // The existing count above which the next monitor line is written.
    static int monitorThreshold();

private:
    void countConstruction();
    bool matchesAt(int pos, const char* text, int textLength) const;

    int32_t* chars;
    int length;
    int capacity;
    int increment;
};
