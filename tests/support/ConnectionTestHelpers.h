// Helpers shared by unit tests that drive a connection object over a socket pair: collecting
// the lines the server wrote (the text of a thrown failure is in ThrownText.h).
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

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

}  // namespace riz_test
