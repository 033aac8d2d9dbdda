// The golden cases of the tool output parsers (see tests/unit/jobs/golden/README.md): each
// "<case>.state" file names a captured output ("input <file>"), may set conditions ("given
// <condition>"), and holds the state the parser must derive, one fact a line. A test replays
// every case of a directory and compares; with RIZ_UPDATE_GOLDEN set it rewrites the expected
// state instead (the input, given, comment and blank lines are kept).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace riz_test {

struct GoldenCase {
    std::string header;           // the lines kept when the file is regenerated
    std::string input;            // the captured output file, beside the case file
    std::set<std::string> given;  // the conditions, as written after "given "
    std::string expected;         // the rest of the file
};

// The case in the file at path.
inline GoldenCase readGoldenCase(const std::filesystem::path& path) {
    GoldenCase c;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("input ", 0) == 0) {
            c.input = line.substr(6);
        } else if (line.rfind("given ", 0) == 0) {
            c.given.insert(line.substr(6));
        } else if (!line.empty() && line[0] != '#') {
            c.expected += line + "\n";
            continue;
        }
        c.header += line + "\n";
    }
    return c;
}

// Replays every case in dir through replay (the case and the full path of its input) and
// expects the state the case records; fails when dir holds no case or a case no input.
inline void checkGoldenCases(
    const std::string& dir,
    const std::function<std::string(const GoldenCase&, const std::string&)>& replay) {
    bool update = std::getenv("RIZ_UPDATE_GOLDEN") != nullptr;
    int cases = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".state") continue;
        cases++;
        SCOPED_TRACE(file.path().filename().string());
        GoldenCase c = readGoldenCase(file.path());
        ASSERT_FALSE(c.input.empty()) << "no input line";
        std::string inputPath = dir + "/" + c.input;
        ASSERT_TRUE(std::filesystem::exists(inputPath)) << inputPath;
        std::string actual = replay(c, inputPath);
        if (update) {
            std::ofstream(file.path()) << c.header << actual;
            continue;
        }
        EXPECT_EQ(actual, c.expected);
    }
    EXPECT_GT(cases, 0) << "no golden cases in " << dir;
}

}  // namespace riz_test
