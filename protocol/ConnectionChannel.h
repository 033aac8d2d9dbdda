// The command connection as a job's channel to its client: every member forwards to the
// connection's own reply forms, so a job's lines keep the connection's filters, writer prefixes
// and one-final-reply rule. No untrusted input of its own; nothing here throws beyond what the
// connection's reply forms and its answer reading throw.
#pragma once

#include <string>

#include "protocol/JobChannel.h"

class Server;

class ConnectionChannel : public JobChannel {
public:
    // The connection (not owned) must outlive the channel.
    explicit ConnectionChannel(Server& connection) : connection(connection) {}

    void statusLine(const char* tag, const std::string& text) override;
    void codeLine(int code, const std::string& text, int logLevel) override;
    void ok(const std::string& text) override;
    void error(const std::string& text) override;
    // The connection's wait-time answer reading (cancel, noop, end of input stop the job); the
    // accept answers change the job's acceptance options.
    bool cancelled(int timeoutSeconds) override;

private:
    Server& connection;
};
