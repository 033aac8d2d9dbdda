// The command connection as a job's channel (see ConnectionChannel.h).
// Untrusted input: the client's answers, read and handled by the connection's wait code.
#include "protocol/ConnectionChannel.h"

#include "foundation/String.h"
#include "protocol/Server.h"

void ConnectionChannel::statusLine(const char* tag, const std::string& text) {
    connection.message(tag, "%s", text.c_str());
}

void ConnectionChannel::codeLine(int code, const std::string& text, int logLevel) {
    connection.codeMessage(code, String(text.c_str()), logLevel);
}

void ConnectionChannel::ok(const std::string& text) {
    connection.ok("%s", text.c_str());
}

void ConnectionChannel::error(const std::string& text) {
    connection.error("%s", text.c_str());
}

bool ConnectionChannel::cancelled(int timeoutSeconds) {
    return connection.wasCancelled(timeoutSeconds, acceptance()) != 0;
}
