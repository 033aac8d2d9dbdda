// The connection's side of JobChannel. No untrusted input of its own: the texts are the job's,
// passed as single "%s" arguments, never as formats. Failures are the connection's (a client
// that has gone makes it offline; nothing is thrown here).
#include "protocol/ConnectionChannel.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/String.h"
#include "protocol/Server.h"

void ConnectionChannel::statusLine(const char* tag, const std::string& text) {
    connection.message(tag, "%s", text.c_str());
}

void ConnectionChannel::codeLine(int code, const std::string& text, int logLevel) {
    String line(text.c_str());
    connection.codeMessage(code, line, logLevel);
}

void ConnectionChannel::ok(const std::string& text) {
    connection.ok("%s", text.c_str());
}

void ConnectionChannel::error(const std::string& text) {
    connection.error("%s", text.c_str());
}

bool ConnectionChannel::cancelled(int timeoutSeconds) {
    return connection.wasCancelled(timeoutSeconds) != 0;
}

std::string channelText(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
