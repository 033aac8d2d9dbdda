// The busy answer. Untrusted input: the first bytes of a refused peer (peeked at and discarded,
// never waited for). Failures: an answer that cannot be written is dropped with the connection.
#include "net/BusyAnswer.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

const char httpBusy[] =
    "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 24\r\n\r\nServer busy, try again.\n";

bool looksLikeWebRequest(int descriptor) {
    char first[8];
    ssize_t n = ::recv(descriptor, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    for (const char* method : {"GET ", "HEAD ", "POST "}) {
        size_t length = std::strlen(method);
        if (static_cast<size_t>(n) >= length && strncasecmp(first, method, length) == 0)
            return true;
    }
    return false;
}

}  // namespace

void answerBusy(int descriptor, const char* text) {
    if (looksLikeWebRequest(descriptor)) {
        ::send(descriptor, httpBusy, sizeof httpBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        std::string line = std::string("ERR ") + text + "\n";
        ::send(descriptor, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(descriptor, SHUT_WR);
    // What the peer has sent is read, so the close does not reset the answer away.
    char discard[4096];
    for (int i = 0; i < 16; i++) {
        if (::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
    }
}
