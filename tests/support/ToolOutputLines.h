// Tool output cut into lines the way the server's line reader cuts it, for the fuzz targets of
// the output parsers: a line ends at LF, CR or backspace (the redraws of progress lines), and a
// line of 4096 bytes is handed on as it is. Untrusted input: the bytes (any).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace riz_test {

// Calls deliver(line) for every line of the size bytes at data, empty lines included, and for
// a last line without an end.
template <typename Deliver>
void forEachToolLine(const uint8_t* data, size_t size, Deliver deliver) {
    std::string line;
    for (size_t i = 0; i < size; i++) {
        char ch = static_cast<char>(data[i]);
        if (ch == '\n' || ch == '\r' || ch == '\b') {
            deliver(line);
            line.clear();
        } else {
            line += ch;
            if (line.size() == 4096) {
                deliver(line);
                line.clear();
            }
        }
    }
    if (!line.empty()) deliver(line);
}

}  // namespace riz_test
