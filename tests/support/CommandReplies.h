// Helpers shared by the end-to-end tests that talk the command protocol: the final line of a
// reply, the lines that come within a time, a file upload, and moving the daemon's clock with
// the test installation's "testMoveClock" command (RIZEDEZUV_TEST_COMMANDS set), so that a limit
// is reached without sleeping it out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

namespace riz_test {

// The last line of a reply, or "no reply" when nothing came.
inline std::string finalOf(const std::vector<std::string>& lines) {
    return lines.empty() ? "no reply" : lines.back();
}

// The lines that come within timeoutMs of each other, up to a final one.
inline std::vector<std::string> linesWithin(Client& client, int timeoutMs) {
    std::vector<std::string> lines;
    std::string line;
    while (client.readLine(line, timeoutMs)) {
        lines.push_back(line);
        if (Client::isFinal(line)) break;
    }
    return lines;
}

// Reads lines into seen until one equals wanted; false when the connection ends or stays
// silent first.
inline bool readUntil(Client& client, const std::string& wanted, std::vector<std::string>* seen) {
    std::string line;
    while (client.readLine(line)) {
        seen->push_back(line);
        if (line == wanted) return true;
    }
    return false;
}

// Uploads bytes as the file name (mode 644, a fixed time) into the open session; the server's
// final line, or "send failed".
inline std::string putFile(Client& client, const std::string& name, const std::string& bytes,
                           int timeoutMs = Client::defaultTimeoutMs) {
    std::string command =
        "putFile " + name + " " + std::to_string(bytes.size()) + " 644 1200000000\n";
    if (!client.sendRaw(command + bytes)) return "send failed";
    return finalOf(client.readUntilFinal(timeoutMs));
}

// Moves the daemon's clock on by seconds through control; the server's final line ("OK clock
// offset ..." when it moved).
inline std::string moveClock(Client& control, long long seconds) {
    return finalOf(control.command("testMoveClock " + std::to_string(seconds)));
}

// The same through a connection of its own.
inline std::string moveClock(Harness& harness, long long seconds) {
    std::unique_ptr<Client> control = harness.openCommandConnection();
    if (!control) return "no connection";
    return moveClock(*control, seconds);
}

}  // namespace riz_test
