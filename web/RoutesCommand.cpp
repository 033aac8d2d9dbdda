// The command-protocol routes of the server port: "TUKP" on the plain connection, "TUKPS"
// switched to TLS first when the setting `SSL` is on. Untrusted input: the rest of the opening
// line (skipped), bytes the client sent right behind it (handed on to the command loop as its
// first input) and the TLS handshake (OpenSSL). Failures: the TLS switch throws its exception
// (the connection ends unserved); the command loop handles everything after that itself.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigPaths.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "net/InputStream.h"
#include "net/RequestInputStream.h"
#include "net/SSLContext.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "web/HTTPServer.h"

namespace {

// Longest wait for the end of the opening line once its method word has arrived.
constexpr int lineEndTimeoutMilliseconds = 30 * 1000;
constexpr int commandStreamCapacity = 16384;

// The command loop's input when the request reader holds bytes behind the opening line: those
// bytes first, then the connection as usual.
class HandedOnInputStream : public InputStream {
public:
    HandedOnInputStream(int descriptor, const std::string& first)
        : InputStream(descriptor, commandStreamCapacity > static_cast<int>(first.size())
                                      ? commandStreamCapacity
                                      : static_cast<int>(first.size())) {
        std::memcpy(buffer.get(), first.data(), first.size());
        fillLevel = static_cast<int>(first.size());
    }
};

// The plain connection as the command loop sees it: the same descriptor (left to the accepted
// socket to close) with the handed-on bytes in front of its input.
class HandedOnSocket : public Socket {
public:
    HandedOnSocket(int descriptor, const std::string& first)
        : Socket(descriptor, new HandedOnInputStream(descriptor, first)) {}
};

bool waitForByte(RequestInputStream& in, std::chrono::steady_clock::time_point deadline) {
    if (in.available() > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 && in.waitReadable(static_cast<int>(left)) != 0;
}

// Skips the rest of the opening line up to and including its line end (LF, CR or CR LF). False
// when the connection ended or the line end did not come in time.
bool skipRestOfLine(RequestInputStream& in) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(lineEndTimeoutMilliseconds);
    for (;;) {
        if (!waitForByte(in, deadline)) return false;
        int c = in.read();
        if (c < 0) return false;
        if (c == '\n') return true;
        if (c == '\r') {
            // An LF behind the CR belongs to it when it came along.
            if (in.available() > 0) {
                in.mark(1);
                if (in.read() != '\n') in.reset();
            }
            return true;
        }
    }
}

// What the request reader has taken from the connection and not handed out yet.
std::string takeBuffered(RequestInputStream& in) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(in.available()));
    while (in.available() > 0) bytes.push_back(static_cast<char>(in.read()));
    return bytes;
}

void writeLine(Socket& socket, const char* line) {
    socket.write(line, static_cast<int>(std::strlen(line)));
}

}  // namespace

void HTTPServer::runCommandConnection(bool secureAsked) {
    RequestInputStream& in = *socket->getRequestReader();
    if (!skipRestOfLine(in)) {
        serverContext.log().print(3, "HTTPServer: opening line without its end");
        return;
    }
    if (!secureAsked) {
        runPlainCommandConnection();
        return;
    }
    ConfigSnapshotPtr settings = this->settings();
    if (!settings->flag("SSL")) {
        writeLine(*socket, "SSL: not available\n");
        runPlainCommandConnection();
        return;
    }

    serverContext.log().print(3, "Switching to SSL...");
    // The client starts its handshake only after our answer line.
    if (in.available() > 0) {
        std::string early = takeBuffered(in);
        serverContext.log().print(3, temp.append("HTTPServer: ")
                                         .append(static_cast<int>(early.size()))
                                         .append(" bytes before the SSL answer dropped"));
    }
    String preferred = joinPath(settings->configDir.c_str(), "ssl.pem");
    String file = SSLContext::certificateFileFor(preferred);
    bool internal = SSLContext::isInternal(file);
    writeLine(*socket, internal ? "SSL: internal\n" : "SSL: JRE\n");
    SSLSocket secure(*socket, preferred);
    serverContext.log().print(3, internal ? "SSL_accept OK" : "JRE SSL_accept OK");
    runCommandProtocol(&secure);
}

void HTTPServer::runPlainCommandConnection() {
    RequestInputStream& in = *socket->getRequestReader();
    if (in.available() == 0) {
        runCommandProtocol(socket);
        return;
    }
    // The client did not wait for the greeting: its first commands are already here.
    HandedOnSocket handedOn(socket->getDescriptor(), takeBuffered(in));
    runCommandProtocol(&handedOn);
}
