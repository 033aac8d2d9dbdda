// The route choice of the server port and the answers every route shares. Untrusted input: the
// request (read by HTTPRequest with its own time-out) and its body (read here with a size limit
// and a time-out). Failures: a request that cannot be read ends run() with that exception; a
// page that cannot be built is answered 404; a peer that stops taking the answer only ends it.
#include "web/HTTPServer.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "jobs/ServerPro.h"
#include "net/PrintWriter.h"
#include "net/RequestInputStream.h"
#include "net/Socket.h"
#include "web/CGI.h"
#include "web/ConfigForm.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/StatusData.h"
#include "web/WebStart.h"

HTTPServer::HTTPServer(Socket* socket, ServerContext& context)
    : socket(socket), serverContext(context) {}

const String& HTTPServer::peerAddress() {
    return socket->getPeerAddress();
}

void HTTPServer::run() {
    // The level-6 trace lines of a request are only put together when the log takes them.
    bool tracing = settings()->logLevel >= 6;
    if (tracing)
        serverContext.log().print(
            6, temp.append("HTTPServer::run() start ").append(socket->getDescriptor()));
    if (!socket->getRequestReader()) throw new Exception("method expected");
    HTTPRequest request(*socket->getRequestReader());

    if (request.isWebMethod()) {
        PrintWriter writer = PrintWriter::borrowed(socket->getDescriptor());
        if (tracing)
            serverContext.log().print(6, temp.append(peerAddress())
                                             .append(" <")
                                             .append(request.method)
                                             .append("> <")
                                             .append(request.uri)
                                             .append("> <")
                                             .append(request.protocol)
                                             .append(">"));
        // Names with blanks or other letters reach their files; the web root check below
        // sees the decoded path, so an escaped ".." is refused like a plain one.
        if (!request.decodePath() || request.uri.indexOf("..") >= 0 ||
            !request.uri.startsWith("/")) {
            answerNotFound(request, writer);
        } else if (request.method.equalsIgnoreCase("POST")) {
            servePost(request, writer);
        } else {
            serveGet(request, writer);
        }
    } else if (request.method.equalsIgnoreCase("TUKP")) {
        commandProtocol = true;
        runCommandConnection(false);
    } else if (request.method.equalsIgnoreCase("TUKPS")) {
        commandProtocol = true;
        runCommandConnection(true);
    } else {
        PrintWriter writer = PrintWriter::borrowed(socket->getDescriptor());
        answerNotImplemented(request, writer);
    }
    serverContext.log().print(6, "HTTPServer::run() end");
}

void HTTPServer::serveGet(HTTPRequest& request, PrintWriter& writer) {
    if (request.uri.endsWith(".html"))
        request.uri = checkClientDownload(settings()->text("httpDir"), request.uri);
    // A configuration page shows the editor's values and notes, which a form being submitted
    // changes and resets once its answer is out; the page waits for that, so it never shows a
    // half-applied form or the notes of somebody else's submit.
    std::unique_lock<std::mutex> editor(ConfigForm::editorLock(), std::defer_lock);
    if (request.uri.startsWith("/config/")) editor.lock();
    try {
        if (StatusData::isDataRoute(request.uri.cStr())) {
            StatusData::answer(*this, request, writer);
            return;
        }
        serve(request, writer, false, false);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        serverContext.log().print(5, temp.append("HTTPServer::run(): ").append(e->text));
        answerNotFound(request, writer);
        return;
    }
    serverContext.log().print(6, "HTTPServer::run() OK");
}

void HTTPServer::servePost(HTTPRequest& request, PrintWriter& writer) {
    if (request.uri.startsWith("/config/")) {
        ConfigForm::handle(*this, request, writer);
    } else if (request.uri.endsWith(".jnlp")) {
        WebStart::handlePost(*this, request, writer);
    } else if (request.uri.startsWith("/cgi-bin/")) {
        CGI::handlePost(*this, request, writer);
    } else {
        answerNotImplemented(request, writer);
    }
}

void HTTPServer::runCommandProtocol(Socket* commandSocket) {
    std::unique_ptr<ServerPro> connection(new ServerPro(commandSocket, serverContext));
    connection->run();
}

// ---- answers ------------------------------------------------------------------------------

void HTTPServer::answer(HTTPRequest& request, HTTPResponse& response, PrintWriter& writer) {
    try {
        if (request.method.equalsIgnoreCase("HEAD"))
            response.sendHead(writer);
        else
            response.send(writer);
    } catch (Exception* e) {
        // The peer stopped taking the answer; nothing else can be sent to it.
        std::unique_ptr<Exception> guard(e);
        serverContext.log().print(3, temp.append("HTTPServer: answer not sent: ").append(e->text));
    }
    // One request per connection: the end of the answer goes out before the log line is
    // written, and the close afterwards mostly finds the peer gone already.
    socket->shutdownOutput();
    HTTPResponse::logRequest(*socket, request, response);
}

void HTTPServer::answerNotFound(HTTPRequest& request, PrintWriter& writer) {
    HTTPResponse response = HTTPResponse::notFound();
    answer(request, response, writer);
}

void HTTPServer::answerNotImplemented(HTTPRequest& request, PrintWriter& writer) {
    HTTPResponse response = HTTPResponse::notImplemented();
    answer(request, response, writer);
}

// ---- request bodies -----------------------------------------------------------------------

void HTTPServer::readBody(const HTTPRequest& request, std::string& body) {
    body.clear();
    if (request.contentLength > maxBodyBytes) throw new Exception("request body too large");
    RequestInputStream* in = socket->getRequestReader();
    if (!in || request.contentLength <= 0) return;
    body.reserve(static_cast<size_t>(request.contentLength));
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(bodyTimeoutMilliseconds);
    while (static_cast<int>(body.size()) < request.contentLength) {
        if (in->available() == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || in->waitReadable(static_cast<int>(left)) == 0) break;
        }
        int c = in->read();
        if (c < 0) break;
        body.push_back(static_cast<char>(c));
    }
}

String HTTPServer::readFormBody(const HTTPRequest& request, bool webStart) {
    std::string body;
    readBody(request, body);
    return HTTPRequest::decodeForm(body.data(), static_cast<int>(body.size()), webStart);
}
