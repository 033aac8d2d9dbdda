// The status service: at start-up it hands the status tables and the about page to the page
// templates, reads the job history file, and starts the status port thread when the setting
// `statusPortNo` names a port. The status port answers every request with a redirect to the
// status page on the server port.
//
// Untrusted input: the requests on the status port (read by HTTPRequest; only the Host header
// is used, and the redirect drops control characters from it). Failures of one request are
// logged under the debug category "StatusServer" and the port goes on serving.
#pragma once

#include "foundation/String.h"
#include "foundation/Thread.h"

class HTTPRequest;
class ServerContext;
class Socket;

class StatusServer : public Thread {
public:
    // Serves the status port `port` once started, on the `listenAddress` of server's settings
    // and with redirects to its `portNo` in effect; server must outlive the thread.
    StatusServer(int port, const ServerContext& server);
    ~StatusServer() override;
    // Listens on the port for the process life and answers every connection in a thread of its
    // own (at most 16 at once; beyond that a connection is answered at once, unread).
    void run() override;

    // Reads the request from socket and answers it with the redirect to the status page on
    // serverPort. Throws the request reader's and writer's Exceptions. n numbers the request in
    // the debug lines.
    static void serveConnection(Socket& socket, int serverPort, int n);
    // "http://" + host + ":" + serverPort + "/status.html": the request's host, or the address
    // the connection reached when the request names none.
    static String redirectTarget(const HTTPRequest& request, Socket& socket, int serverPort);

private:
    int port;
    const ServerContext& server;
};

// Start-up of the status service for server (see the head of this file), which must live as
// long as the process. Never throws; failures are logged.
void startStatusService(const ServerContext& server);
