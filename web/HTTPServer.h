// The handler every accepted connection on the server port passes through. It reads the first
// word of the connection with the request reader and chooses the protocol: "TUKP" runs the
// command protocol on the socket; web methods are answered as HTTP. Untrusted input: the first
// request line. A connection whose first word cannot be read throws "method expected".
#pragma once

class Socket;
class PrintWriter;

class HTTPServer {
public:
    // socket: the accepted connection, owned by the caller, who closes it after run().
    explicit HTTPServer(Socket* socket);
    virtual ~HTTPServer() = default;

    // Serves the connection and returns when it is finished, whichever protocol was spoken.
    void run();

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

protected:
    // Runs one command-protocol session on socket until the client leaves.
    virtual void runCommandProtocol(Socket* socket);
    // Answers 501 with the built-in error page.
    void answerNotImplemented(PrintWriter& writer);

private:
    Socket* socket;  // not owned
};
