// The command connection as a job's channel: each line goes out through the connection's reply
// forms (tool-line filters, writer prefixes, the one-final-reply rule), the cancel test through
// its wait for answers. Holds the connection, which must outlive it.
#pragma once

#include <string>

#include "protocol/JobChannel.h"

class Server;

class ConnectionChannel : public JobChannel {
public:
    explicit ConnectionChannel(Server& connection) : connection(connection) {}

    void statusLine(const char* tag, const std::string& text) override;
    void codeLine(int code, const std::string& text, int logLevel) override;
    void ok(const std::string& text) override;
    void error(const std::string& text) override;
    bool cancelled(int timeoutSeconds) override;

private:
    Server& connection;
};
