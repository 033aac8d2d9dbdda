// Helpers shared by unit tests that drive a connection object over a socket pair: collecting
// the lines the server wrote, and the text of the Exception an action throws.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"

namespace riz_test {

// Every whole line the peer has sent so far, without waiting; a partial line stays in pending.
inline std::vector<std::string> availableLines(int descriptor, std::string& pending) {
    char buffer[8192];
    ssize_t n;
    while ((n = recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        pending.append(buffer, n);
    std::vector<std::string> lines;
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return lines;
}

// The message of the Exception* that action throws, or "" when it throws none.
inline std::string thrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return e->getMessage();
    }
    return "";
}

}  // namespace riz_test
