// Whole files as text for the unit tests: what a test writes before it runs the code under test
// and reads back after it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace riz_test {

// The bytes of the file at path; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the file at path hold exactly text (created with the process's umask when new).
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace riz_test
