// First-line switch of the server port. Untrusted input: the first word the peer sends, read
// with the request reader (bytes above 32, at most 1024 of them); it is only compared, never
// used as a format or a path. A connection that sends no word ends with "method expected".
#include "web/HTTPServer.h"

#include <memory>

#include "daemon/Log.h"
#include "foundation/Exception.h"
#include "foundation/String.h"
#include "jobs/ServerPro.h"
#include "net/PrintWriter.h"
#include "net/RequestInputStream.h"
#include "net/Socket.h"

namespace {
constexpr int maxWordLength = 1024;

bool isBlank(int c) {
    return c >= 0 && c <= 32 && c != '\r' && c != '\n';
}
bool endsWord(int c) {
    return c < 0 || c <= 32 || c == ':' || c == ',';
}

// Reads the first token of the connection. True with the word when it is a word; false when
// the connection starts with an end of line or ends before a whole word arrived. A byte that
// ends the word is left unread for whoever reads the request on.
bool readFirstWord(RequestInputStream& in, String& word) {
    int c;
    do {
        c = in.read();
    } while (isBlank(c));
    if (c < 0 || c == '\r' || c == '\n') return false;
    word.append(static_cast<char>(c));
    if (c == ':' || c == ',') return true;
    while (word.length() < maxWordLength) {
        in.mark(1);
        c = in.read();
        if (c < 0) return false;  // end of input inside a word loses the word
        if (endsWord(c)) {
            in.reset();
            return true;
        }
        word.append(static_cast<char>(c));
    }
    return true;
}

bool isWebMethod(const String& method) {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
           method.equalsIgnoreCase("POST");
}
}  // namespace

HTTPServer::HTTPServer(Socket* socket) : socket(socket) {}

void HTTPServer::run() {
    theLog().print(6, temp.append("HTTPServer::run() start ").append(socket->getDescriptor()));
    PrintWriter writer(socket->getDescriptor());
    String method;
    if (!socket->getRequestReader() || !readFirstWord(*socket->getRequestReader(), method)) {
        throw new Exception("method expected");
    }

    if (method.equalsIgnoreCase("TUKP")) {
        // The command protocol reads through the socket's own input stream, which never sees
        // what the request reader took: the client sends its first command after the greeting.
        writer.close();
        runCommandProtocol(socket);
    } else if (isWebMethod(method)) {
        theLog().print(
            6, temp.append(socket->getPeerAddress()).append(" <").append(method).append(">"));
        answerNotImplemented(writer);
    } else {
        // "TUKPS" included: secure connections are not offered yet.
        answerNotImplemented(writer);
    }
    theLog().print(6, "HTTPServer::run() end");
}

void HTTPServer::runCommandProtocol(Socket* commandSocket) {
    std::unique_ptr<ServerPro> connection(new ServerPro(commandSocket));
    connection->run();
}

void HTTPServer::answerNotImplemented(PrintWriter& writer) {
    const char* const status = "501 Not Implemented";
    String body(&temp.append("<html>\n<head><title>Not Implemented</title></head>\n")
                     .append("<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n"));
    String head(&temp.append("HTTP/1.0 ")
                     .append(status)
                     .append("\r\nServer: RIZedezuv/2.7.3d\r\nConnection: close\r\n")
                     .append("Content-Length: ")
                     .append(body.length())
                     .append("\r\nContent-Type: text/html\r\n\r\n"));
    writer.print(head);
    writer.print(body);
    writer.flush();
}
