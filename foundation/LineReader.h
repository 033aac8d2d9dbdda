// Splits the output of a child process into lines. Tools end their lines with LF, CR LF or a
// bare CR, and redraw progress counters with backspaces; every one of those ends a line here,
// so a caller sees each redraw of "12%" -> "13%" as a complete line of its own.
#pragma once

class LineReader {
public:
    static constexpr int bufferSize = 4096;

    // Reads from fd, which stays owned by the caller (the Process) and is never closed here.
    explicit LineReader(int fd);

    // The next line without its terminator, valid until the next call; null at end of input.
    // timeoutSeconds > 0 bounds each single wait for data (the silence of the child, not the
    // duration of the tool): when nothing arrives in time, throws Exception "timeout".
    // 0 or less waits without limit.
    const char* readLine(int timeoutSeconds);

    // Whether a complete line is already buffered, so that readLine returns without reading.
    bool hasLine() const;

    int getFd() const { return fd; }

    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

private:
    enum Scan { needMore, terminated, full };

    Scan scan(int* terminatorAt) const;
    void fill(int timeoutSeconds);
    void waitReadable(int timeoutSeconds);
    void consumePending();
    void consume(int bytes);
    void appendToLine(int bytes);

    int lineLength;       // characters in line, kept across calls after a backspace redraw
    int count;            // bytes held in buffer
    int endOfInput;       // 1 once read returned 0 (or failed for good)
    mutable int scanPos;  // bytes of buffer already searched and free of terminators
    int fd;               // the descriptor read from (owned by the Process)
    bool pendingLF;       // a line just ended with CR/LF at the end of the buffer: drop one LF
    bool pendingBS;       // a line just ended with a backspace run at the end of the buffer
    char buffer[bufferSize];
    char line[bufferSize + 1];
};
