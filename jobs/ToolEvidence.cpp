// The last lines and result texts of tool runs (see ToolEvidence.h).
// Untrusted input: tool output lines, stored as text and cut to a fixed length.
#include "jobs/ToolEvidence.h"

#include "foundation/Process.h"

namespace {

constexpr size_t longestKeptLine = 200;

}  // namespace

void ToolTail::add(const char* line) {
    if (line == nullptr) return;
    std::string text(line);
    size_t first = text.find_first_not_of(" \t\r\b");
    if (first == std::string::npos) return;
    text = text.substr(first, longestKeptLine);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    lines.push_back(text);
    while (lines.size() > keep) lines.pop_front();
}

std::string ToolTail::text() const {
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    return joined;
}

std::string resultText(int result) {
    if (result >= 0 && result <= 255) return "exit status " + std::to_string(result);
    if (result > Process::resultSignalBase)
        return "killed by signal " + std::to_string(result - Process::resultSignalBase);
    if (result == Process::resultStopped) return "stopped";
    return "no result";
}

std::string toolFailure(const std::string& what, int result, const ToolTail& tail) {
    return what + " (" + resultText(result) + "): " + (tail.empty() ? "no output" : tail.text());
}
