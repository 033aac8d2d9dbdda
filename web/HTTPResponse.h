// One HTTP/1.0 response: status, the few header lines the server sends, a body text and an
// optional body file sent behind it. Also the built-in error page, the dates of the
// "Last-Modified" line and the log line of an answered request. Nothing is converted: the body
// goes out byte for byte. Untrusted input: the redirect target (built from the request); control
// characters are dropped from it so it cannot add header lines.
#pragma once

#include <ctime>
#include <string>

#include "foundation/String.h"

class Config;
class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPResponse {
public:
    // Bytes written at a time: the head, the body text and the body file's data go out
    // together in writes of up to this size.
    static constexpr size_t sendLimit = 64 * 1024;

    // Status 200 "OK", no header lines, no body.
    HTTPResponse();
    HTTPResponse(HTTPResponse&& other) noexcept;
    HTTPResponse& operator=(HTTPResponse&& other) noexcept;
    ~HTTPResponse();  // closes the body file

    // 200, 301, 304, 404 and 501 get their reason texts; another code keeps the previous text.
    void setStatus(int code);
    int getStatusCode() const { return statusCode; }
    const std::string& getStatusText() const { return statusText; }

    void setLocation(const char* url);
    // The body text (sent before any body file) with its Content-Length and Content-Type.
    void setBody(const String& text, const char* contentType);
    // The same for bytes that are no String: taken over without a copy.
    void setBody(std::string&& text, const char* contentType);
    // Answers with the file at path: 304 without length, type and body when ifModifiedSince
    // (> 0) is not older than the file; otherwise the open file becomes the body file with its
    // length, type (contentTypeOf with types) and Last-Modified lines. Throws "Cannot open " +
    // path.
    void setFile(const char* path, int ifModifiedSince, const Config& types);

    // The status line and the header lines, then the empty line.
    void sendHead(PrintWriter& writer);
    // The head, the body text and the body file (bytesSent counts the file bytes the peer took).
    // Throws "timeout" (PrintWriter) when the peer stops taking data.
    void send(PrintWriter& writer);

    // Ready-made answers with the built-in error page as text/html body.
    static HTTPResponse redirect(const char* url);  // 301 with a Location line
    static HTTPResponse notFound();                 // 404
    static HTTPResponse notImplemented();           // 501

    // The content type of a file by the end of its path: the web side's own types, then the
    // MIME table of the configuration types; "text/plain" for a path without any '.'.
    static String contentTypeOf(const Config& types, const char* path);
    // "Sun, 06 Nov 1994 08:49:37 GMT".
    static String httpDate(time_t time);
    // The built-in error page for the current status.
    String errorPage() const;

    // Writes at level 1: peer + " - - [" + local date and time + "] \"" + method + " " + uri +
    // " " + protocol + "\" " + status code + " " + bytes sent.
    static void logRequest(Socket& socket, const HTTPRequest& request,
                           const HTTPResponse& response);
    static void logRequest(const String& peer, const HTTPRequest& request,
                           const HTTPResponse& response);

    const std::string& getLocationLine() const { return locationLine; }
    const std::string& getLengthLine() const { return lengthLine; }
    const std::string& getTypeLine() const { return typeLine; }
    const std::string& getBody() const { return body; }
    const std::string& getModifiedLine() const { return modifiedLine; }
    bool hasBodyFile() const { return bodyFile >= 0; }
    long long getBytesSent() const { return bytesSent; }

    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

private:
    void closeBodyFile();
    // The status line and the header lines with the empty line behind them.
    std::string headText() const;
    static HTTPResponse errorResponse(int code);

    int statusCode;            // the status code
    std::string statusText;    // its reason text
    std::string locationLine;  // "Location: " line with its CRLF, or empty
    std::string lengthLine;    // "Content-Length: " line with its CRLF, or empty
    std::string typeLine;      // "Content-Type: " line with its CRLF, or empty
    std::string body;          // sent before the body file
    int bodyFile;              // owned descriptor; sent after the body text, or -1
    long long bodyFileSize;    // its size when it was opened (sizes the send buffer)
    long long bytesSent;       // body text length plus the body file's bytes sent
    std::string modifiedLine;  // "Last-Modified: " line with its CRLF, or empty
};
