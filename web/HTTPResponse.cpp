// Builds and sends one HTTP/1.0 response. Untrusted input: the redirect target (control
// characters dropped) and the request's words in the log line (they hold no bytes of 32 or
// less). A body file that cannot be opened throws "Cannot open " + path; a peer that stops
// reading makes the writer throw "timeout". The body file is closed with the response.
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ProductName.h"
#include "net/PrintWriter.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"

namespace {
const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* reasonText(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 501:
            return "Not Implemented";
        default:
            return nullptr;
    }
}

// The web side's own types, by the exact end of the path.
const char* const ownTypes[][2] = {
    {".html", "text/html"},        {".css", "text/css"},
    {".js", "text/javascript"},    {".json", "application/json"},
    {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
    {".properties", "text/plain"}};

void writeText(PrintWriter& writer, const std::string& text) {
    if (!text.empty()) writer.write(text.data(), 0, static_cast<int>(text.size()));
}

std::string bytesOf(const String& text) {
    return std::string(text.cStr(), static_cast<size_t>(text.length()));
}

// The thread's buffer of sendLimit bytes for the answers it sends. Answers of a file are larger
// than what the allocator keeps per thread, so a buffer of their own would be taken from an
// arena that the connection threads share, under its lock, and given back each time.
char* sendRoom() {
    thread_local std::unique_ptr<char[]> kept;
    if (!kept) kept.reset(new char[HTTPResponse::sendLimit]);
    return kept.get();
}

// Reads until room is full or the file ends; the bytes read (a failed read counts as the end).
size_t readUpTo(int descriptor, char* room, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(descriptor, room + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}
}  // namespace

HTTPResponse::HTTPResponse()
    : statusCode(200), statusText("OK"), bodyFile(-1), bodyFileSize(0), bytesSent(0) {}

HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept : bodyFile(-1), bodyFileSize(0) {
    *this = std::move(other);
}

HTTPResponse& HTTPResponse::operator=(HTTPResponse&& other) noexcept {
    if (this == &other) return *this;
    closeBodyFile();
    statusCode = other.statusCode;
    statusText = std::move(other.statusText);
    locationLine = std::move(other.locationLine);
    lengthLine = std::move(other.lengthLine);
    typeLine = std::move(other.typeLine);
    body = std::move(other.body);
    bodyFile = other.bodyFile;
    bodyFileSize = other.bodyFileSize;
    other.bodyFile = -1;
    bytesSent = other.bytesSent;
    modifiedLine = std::move(other.modifiedLine);
    return *this;
}

HTTPResponse::~HTTPResponse() {
    closeBodyFile();
}

void HTTPResponse::closeBodyFile() {
    if (bodyFile >= 0) ::close(bodyFile);
    bodyFile = -1;
}

void HTTPResponse::setStatus(int code) {
    statusCode = code;
    if (const char* text = reasonText(code)) statusText = text;
}

void HTTPResponse::setLocation(const char* url) {
    std::string line("Location: ");
    for (const char* p = url; *p; p++) {
        if (static_cast<unsigned char>(*p) >= 32 && *p != 127) line.push_back(*p);
    }
    locationLine = line.append("\r\n");
}

void HTTPResponse::setBody(const String& text, const char* contentType) {
    setBody(bytesOf(text), contentType);
}

void HTTPResponse::setBody(std::string&& text, const char* contentType) {
    body = std::move(text);
    lengthLine = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    typeLine = std::string("Content-Type: ") + contentType + "\r\n";
}

void HTTPResponse::setFile(const char* path, int ifModifiedSince, const Config& types) {
    struct stat before;
    if (ifModifiedSince > 0 && ::stat(path, &before) == 0 && ifModifiedSince >= before.st_mtime) {
        setStatus(304);
        lengthLine.clear();
        typeLine.clear();
        body.clear();
        closeBodyFile();  // a 304 never carries a body
        return;
    }
    int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) throw new Exception(temp.append("Cannot open ").append(path));
    closeBodyFile();
    bodyFile = file;
    struct stat info;
    bool known = ::fstat(file, &info) == 0;
    bodyFileSize = known ? static_cast<long long>(info.st_size) : 0;
    lengthLine = "Content-Length: " + std::to_string(known ? info.st_size : 0) + "\r\n";
    typeLine = "Content-Type: " + bytesOf(contentTypeOf(types, path)) + "\r\n";
    modifiedLine = "Last-Modified: " + bytesOf(httpDate(known ? info.st_mtime : 0)) + "\r\n";
}

String HTTPResponse::contentTypeOf(const Config& types, const char* path) {
    size_t length = std::strlen(path);
    for (const auto& own : ownTypes) {
        size_t end = std::strlen(own[0]);
        if (length >= end && std::strcmp(path + length - end, own[0]) == 0) return own[1];
    }
    if (!std::strchr(path, '.')) return "text/plain";
    return types.getMimeType(path);
}

String HTTPResponse::httpDate(time_t time) {
    struct tm t;
    gmtime_r(&time, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[t.tm_wday],
                  t.tm_mday, monthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

String HTTPResponse::errorPage() const {
    return String(temp.append("<html>\n<head><title>")
                      .append(statusText.c_str())
                      .append("</title></head>\n<body><h1>Error ")
                      .append(statusCode)
                      .append(": ")
                      .append(statusText.c_str())
                      .append("</h1></body>\n</html>\n"));
}

HTTPResponse HTTPResponse::errorResponse(int code) {
    HTTPResponse response;
    response.setStatus(code);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

HTTPResponse HTTPResponse::redirect(const char* url) {
    HTTPResponse response = errorResponse(301);
    response.setLocation(url);
    return response;
}

HTTPResponse HTTPResponse::notFound() {
    return errorResponse(404);
}

HTTPResponse HTTPResponse::notImplemented() {
    return errorResponse(501);
}

std::string HTTPResponse::headText() const {
    std::string head;
    head.reserve(96 + statusText.size() + locationLine.size() + lengthLine.size() +
                 typeLine.size() + modifiedLine.size());
    head.append("HTTP/1.0 ")
        .append(std::to_string(statusCode))
        .append(" ")
        .append(statusText)
        .append("\r\n")
        .append(locationLine)
        .append("Server: ")
        .append(product::name)
        .append("/")
        .append(product::version)
        .append("\r\nConnection: close\r\n")
        .append(lengthLine)
        .append(typeLine)
        .append(modifiedLine)
        .append("\r\n");
    return head;
}

void HTTPResponse::sendHead(PrintWriter& writer) {
    writeText(writer, headText());
    writer.flush();
}

// The head, the body text and the first part of the body file leave in one write: a small
// answer is then one segment to the peer instead of one for each part.
void HTTPResponse::send(PrintWriter& writer) {
    std::string head = headText();
    size_t textLength = head.size() + body.size();
    // Room for the whole of a small file (and one byte to see its end at once), at most the
    // limit.
    size_t fileRoom = bodyFileSize < static_cast<long long>(sendLimit)
                          ? static_cast<size_t>(bodyFileSize) + 1
                          : sendLimit;
    bool withFile = bodyFile >= 0;
    size_t capacity =
        withFile ? std::max(textLength, std::min(textLength + fileRoom, sendLimit)) : textLength;
    // A page larger than the limit goes out from a buffer of its own.
    std::unique_ptr<char[]> large;
    if (capacity > sendLimit) large.reset(new char[capacity]);
    char* buffer = large ? large.get() : sendRoom();
    std::memcpy(buffer, head.data(), head.size());
    if (!body.empty()) std::memcpy(buffer + head.size(), body.data(), body.size());
    bytesSent = static_cast<long long>(body.size());
    size_t filled = textLength;
    size_t textPart = textLength;  // the leading bytes of the buffer that are no file bytes
    for (;;) {
        if (withFile) filled += readUpTo(bodyFile, buffer + filled, capacity - filled);
        bool atEnd = !withFile || filled < capacity;  // a short read: the file is at its end
        if (filled > 0) {
            if (writer.write(buffer, 0, static_cast<int>(filled)) < 0) break;  // peer gone
            bytesSent += static_cast<long long>(filled - textPart);
        }
        filled = textPart = 0;
        if (atEnd) break;
    }
    writer.flush();
}

void HTTPResponse::logRequest(Socket& socket, const HTTPRequest& request,
                              const HTTPResponse& response) {
    logRequest(socket.getPeerAddress(), request, response);
}

void HTTPResponse::logRequest(const String& peer, const HTTPRequest& request,
                              const HTTPResponse& response) {
    // The local time is converted once a second per thread: the conversion takes a lock of the
    // C library that every connection thread would wait for.
    thread_local time_t stampSecond = -1;
    thread_local char stamp[64];
    time_t now = Clock::now();
    if (now != stampSecond) {
        struct tm t;
        localtime_r(&now, &t);
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        stampSecond = now;
    }
    theLog().print(1, temp.append(peer)
                          .append(" - - [")
                          .append(stamp)
                          .append("] \"")
                          .append(request.method)
                          .append(" ")
                          .append(request.uri)
                          .append(" ")
                          .append(request.protocol)
                          .append("\" ")
                          .append(response.statusCode)
                          .append(" ")
                          .append(response.bytesSent));
}
