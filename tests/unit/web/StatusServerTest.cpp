// The status port's answer over loopback: a redirect to the status page on the server port, on
// the host the request names, or on the address the connection reached when it names none; a
// request that cannot be read fails without an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/StatusServer.h"

namespace {

// Connects to the local port, sends the request, ends its sending side (so the server's close
// is not held up) and, after serve() ran, reads the whole answer.
std::string exchange(const std::string& request, bool* threw = nullptr,
                     std::string* failure = nullptr) {
    ServerSocket listening(0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listening.getPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(client, SHUT_WR);
    if (threw) *threw = false;
    try {
        std::unique_ptr<Socket> socket(listening.accept());
        StatusServer::serveConnection(*socket, 12411, 1);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (threw) *threw = true;
        if (failure) *failure = e->getMessage();
    }
    std::string answer;
    char block[4096];
    ssize_t n;
    while ((n = ::read(client, block, sizeof block)) > 0) answer.append(block, n);
    ::close(client);
    return answer;
}

TEST(StatusServerTest, RedirectsToTheStatusPageOnTheRequestedHost) {
    struct Case {
        const char* request;
        const char* location;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: burner.example:8080\r\n\r\n",
         "Location: http://burner.example:12411/status.html\r\n"},
        {"GET /anything/else?x=1 HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n",
         "Location: http://10.1.2.3:12411/status.html\r\n"},
        {"HEAD / HTTP/1.0\r\nhost: h\r\n\r\n", "Location: http://h:12411/status.html\r\n"},
        // Without a Host line the address the client reached is named.
        {"GET / HTTP/1.0\r\n\r\n", "Location: http://127.0.0.1:12411/status.html\r\n"},
    };
    for (const Case& c : cases) {
        bool threw = true;
        std::string answer = exchange(c.request, &threw);
        EXPECT_FALSE(threw) << c.request;
        EXPECT_EQ(answer.rfind("HTTP/1.0 301 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.location), std::string::npos) << c.request << "\n" << answer;
    }
}

TEST(StatusServerTest, UnreadableRequestIsNotAnswered) {
    bool threw = false;
    std::string failure;
    std::string answer = exchange("GET\r\n\r\n", &threw, &failure);
    EXPECT_TRUE(threw);
    EXPECT_EQ(failure, "URI expected");
    EXPECT_EQ(answer, "");
}

}  // namespace
