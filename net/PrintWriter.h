// Writes a web response to a connection without buffering and without character conversion.
// It owns a duplicate of the connection's descriptor, so closing it leaves the connection open;
// or, made with borrowed(), it writes to the connection's own descriptor, which it never closes.
// A peer that takes nothing for the time-out (60 s) makes write() throw "timeout"; a failed
// write ends silently (debug category "PrintWriter::write"). Never raises SIGPIPE.
#pragma once

class String;
class StringBuffer;

class PrintWriter {
public:
    static constexpr int defaultTimeoutMilliseconds = 60 * 1000;

    // Duplicates descriptor; throws "PrintWriter::PrintWriter: dup <errno> <text>" on failure.
    explicit PrintWriter(int descriptor);
    // A writer to descriptor itself, which must stay open while the writer is used; close()
    // and the destructor leave it open. Saves the duplicate for a writer that lives no longer
    // than its connection.
    static PrintWriter borrowed(int descriptor);
    PrintWriter(PrintWriter&& other) noexcept;
    PrintWriter& operator=(PrintWriter&& other) noexcept;
    ~PrintWriter();

    // Writes length bytes from bytes+offset, waiting at most the time-out for every bit of
    // progress. Returns the last write's result: -1 after a write error or when closed, 0 when
    // nothing was taken. Throws "timeout".
    int write(const char* bytes, int offset, int length);
    void print(const char* text);
    void print(const String& text);  // a MessageText chain too
    void print(const StringBuffer& text);
    // Nothing is buffered; kept so response code can flush as it would any writer.
    void flush() {}
    void close();

    // Tests shorten the wait for a peer that does not read.
    void setTimeoutMilliseconds(int milliseconds) { timeoutMilliseconds = milliseconds; }
    int getDescriptor() const { return descriptor; }

    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

private:
    struct Borrowed {};
    PrintWriter(int descriptor, Borrowed);
    bool waitWritable();

    int descriptor;           // the owned duplicate (or the borrowed one); -1 after close
    int timeoutMilliseconds;  // the wait for writability before "timeout"
    bool owned = true;        // whether close() closes descriptor
};
