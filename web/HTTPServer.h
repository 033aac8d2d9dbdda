// The handler every accepted connection on the server port passes through. It reads the first
// request and chooses the route: "TUKP" runs the command protocol on the socket (after "TUKPS"
// on a TLS connection when the setting `SSL` allows it); GET and HEAD are answered from the web
// root; POST goes to the configuration form, the web-start arguments or a CGI program; anything
// else is answered 501. One connection serves one request.
//
// Untrusted input: everything the peer sends (request line, headers, bodies, the bytes behind a
// command-protocol opening line). A URI is never decoded; one that contains ".." or does not
// begin with "/" is answered 404, and only a Host header that is one safe path component
// selects a subdirectory of the web root. A request that cannot be read ends the connection
// with the reader's exception (nothing is answered).
#pragma once

#include <string>

#include "foundation/String.h"
#include "protocol/ServerContext.h"

class HTTPRequest;
class HTTPResponse;
class PrintWriter;
class Socket;

class HTTPServer {
public:
    // Where a missing page below "/quillodesk/doc/" is looked for.
    static constexpr const char* documentationSite = "http://www.rizedezuv.example/quillodesk-doc";
    // The client application's directory below the web root (fixed, whatever `quillodeskDir`).
    static constexpr const char* clientDir = "/quillodesk";
    // The client version whose signed files the download pages need.
    static constexpr const char* clientVersion = "2.6.8";
    // Longest request body taken (configuration and web-start forms, CGI input); a longer one
    // is refused before anything is read.
    static constexpr int maxBodyBytes = 1024 * 1024;
    // How long the reading of a body may take in all.
    static constexpr int bodyTimeoutMilliseconds = 30 * 1000;

    // socket: the accepted connection, owned by the caller, who closes it after run(). The
    // context is handed to the command session the connection may become.
    HTTPServer(Socket* socket, ServerContext& context);
    // The server the connection is served in: its configuration, log, store and clock.
    ServerContext& context() const { return serverContext; }
    // The settings in effect now (of the context the connection is served in).
    ConfigSnapshotPtr settings() const { return serverContext.settings(); }
    virtual ~HTTPServer() = default;

    // Serves the connection and returns when it is finished, whichever protocol was spoken.
    // Throws the request reader's failure when the first request cannot be read.
    void run();

    // Answers one GET, HEAD or POST request from the web root: the page or file for
    // request.uri (which may be changed on the way: a refresh query removed, an index page
    // appended, a missing "/index.html" becoming "/status.html"), a redirect for a directory
    // without "/", and the request log line. Throws when the answer cannot be built (a missing
    // page or file); the caller answers that itself (404, or 501 after a configuration form).
    // A failure while sending only ends the answer (it is logged).
    void serve(HTTPRequest& request, PrintWriter& writer, bool showLog, bool configurationPage);

    // Sends response (only its head for a HEAD request), ends the sending side of the
    // connection (nothing more can be sent) and writes the request log line.
    void answer(HTTPRequest& request, HTTPResponse& response, PrintWriter& writer);
    void answerNotFound(HTTPRequest& request, PrintWriter& writer);
    void answerNotImplemented(HTTPRequest& request, PrintWriter& writer);

    // Reads the request's body (Content-Length bytes, fewer when the peer stops or the time
    // runs out) from the connection and decodes it as a form (HTTPRequest::decodeForm). Throws
    // "request body too large" beyond maxBodyBytes.
    String readFormBody(const HTTPRequest& request, bool webStart);
    // The raw body bytes, read the same way, into body (at most maxBodyBytes).
    void readBody(const HTTPRequest& request, std::string& body);

    // The directory pages are served from: `httpDir`, or its subdirectory named like host when
    // host is one safe path component (letters, digits, '.', '-'; not "." or "..") and that
    // directory exists. httpDir: the setting `httpDir` in effect.
    static String baseDirectory(const std::string& httpDir, const String& host);
    static bool isSafeHostName(const String& host);
    // The client download checks for a URI ending in ".html": the page to show instead when
    // the client files it describes are not installed below httpDir (else uri itself).
    static String checkClientDownload(const std::string& httpDir, const String& uri);

    Socket& getSocket() { return *socket; }
    const String& peerAddress();
    // True once run() has handed the connection to the command protocol ("TUKP", "TUKPS").
    bool spokeCommandProtocol() const { return commandProtocol; }

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

protected:
    // Runs one command-protocol session on socket until the client leaves.
    virtual void runCommandProtocol(Socket* socket);

private:
    void serveGet(HTTPRequest& request, PrintWriter& writer);
    void servePost(HTTPRequest& request, PrintWriter& writer);
    // "TUKP" / "TUKPS" (RoutesCommand.cpp).
    void runCommandConnection(bool secureAsked);
    // The command protocol on the plain socket; bytes the request reader took behind the
    // opening line are handed on to it.
    void runPlainCommandConnection();

    Socket* socket;                // not owned
    ServerContext& serverContext;  // handed to a command session; not owned
    bool commandProtocol = false;  // the connection became a command-protocol session
};
