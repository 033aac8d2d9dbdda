// A job's channel to its client for the unit tests: keeps every line the job sends, in the
// form the client would read it; the client never cancels.
#pragma once

#include <string>
#include <vector>

#include "protocol/JobChannel.h"

namespace riz_test {

class RecordingChannel : public JobChannel {
public:
    void statusLine(const char* tag, const std::string& text) override {
        lines.push_back(std::string(tag) + " " + text);
    }
    void codeLine(int code, const std::string& text, int) override {
        lines.push_back(std::to_string(code) + " " + text);
    }
    void ok(const std::string& text) override { lines.push_back("OK " + text); }
    void error(const std::string& text) override { lines.push_back("ERR " + text); }
    bool cancelled(int) override { return false; }

    std::vector<std::string> lines;
};

}  // namespace riz_test
