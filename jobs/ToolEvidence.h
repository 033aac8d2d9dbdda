// What a tool run leaves to judge it by: its last meaningful output lines (for the error that
// names them) and the text of its result. A tool that ended by a signal or with a non-zero
// status failed; one that ended well without the lines that prove its work did not succeed
// either, and its error says what it printed last.
// Untrusted input: the tool's output lines (kept as text, never used as a format).
#pragma once

#include <deque>
#include <string>

class ToolTail {
public:
    explicit ToolTail(size_t keep = 2) : keep(keep) {}

    // Keeps line unless it holds nothing but blanks (it is cut to a readable length).
    void add(const char* line);
    bool empty() const { return lines.empty(); }
    // The kept lines, oldest first, joined by " | "; "" when none.
    std::string text() const;
    // The newest kept line, or "".
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }

private:
    size_t keep;
    std::deque<std::string> lines;
};

// A Process result in words: "exit status 3", "killed by signal 9", "stopped", "no result".
std::string resultText(int result);

// "<what> (<result>): <last lines>", or with "no output" when the tool printed nothing.
std::string toolFailure(const std::string& what, int result, const ToolTail& tail);
