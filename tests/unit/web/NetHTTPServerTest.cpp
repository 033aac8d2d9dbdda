// The first-line switch of the server port: command-protocol connections reach the command
// session with only the bytes sent after the opening line; everything else gets HTTP answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "tests/support/ScopedSettings.h"
#include "web/HTTPServer.h"

namespace {

// Records command sessions instead of running the real one: greets, then reads one line. The
// connection is served in a server of its own, whose configuration has no items.
class RecordingServer : public HTTPServer {
public:
    explicit RecordingServer(Socket* socket) : HTTPServer(socket, own.context) {}
    int sessions = 0;
    std::string firstCommand;

protected:
    void runCommandProtocol(Socket* socket) override {
        sessions++;
        socket->write("hello\n", 6);
        char line[1024];
        if (socket->getInputStream()->readLine(line, sizeof line)) firstCommand = line;
    }

private:
    static PrivateContext own;
};

PrivateContext RecordingServer::own;

std::string receiveUntilEnd(int descriptor) {
    std::string bytes;
    char block[4096];
    ssize_t n;
    while ((n = ::read(descriptor, block, sizeof block)) > 0) bytes.append(block, n);
    return bytes;
}

// Plays one whole connection: the client sends request and ends its side; returns the answer.
struct Exchange {
    explicit Exchange(const std::string& request) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        socket.reset(new Socket(fds[0]));
        client = fds[1];
        ::write(client, request.data(), request.size());
        ::shutdown(client, SHUT_WR);
    }
    ~Exchange() { ::close(client); }
    std::string answer() {
        socket.reset();
        return receiveUntilEnd(client);
    }

    std::unique_ptr<Socket> socket;
    int client;
};

class HTTPServerSwitch : public testing::TestWithParam<const char*> {};

TEST_P(HTTPServerSwitch, AnswersNotImplemented) {
    Exchange exchange(GetParam());
    RecordingServer server(exchange.socket.get());
    server.run();
    std::string answer = exchange.answer();
    EXPECT_EQ(server.sessions, 0);
    std::string body =
        "<html>\n<head><title>Not Implemented</title></head>\n"
        "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n";
    EXPECT_EQ(answer,
              "HTTP/1.0 501 Not Implemented\r\nServer: RIZedezuv/2.7.3d\r\n"
              "Connection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body);
}

// GET, HEAD, POST and "TUKPS" have their own routes (web and TLS tests); every other opening
// word is answered 501.
INSTANTIATE_TEST_SUITE_P(Methods, HTTPServerSwitch,
                         testing::Values("post /x HTTP/1.0\r\n\r\n", "PUT / HTTP/1.0\r\n\r\n",
                                         "TUKPX\n"));

TEST(HTTPServer, OpeningLineInAnyCaseStartsACommandSession) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto socket = std::make_unique<Socket>(fds[0]);
    int client = fds[1];
    std::thread peer([client] {
        ::write(client, "  tukp\r\n", 8);
        char greeting[6];
        ssize_t got = 0;
        while (got < 6) {
            ssize_t n = ::read(client, greeting + got, 6 - got);
            if (n <= 0) break;
            got += n;
        }
        ::write(client, "noop\n", 5);  // the first command comes after the greeting
        ::shutdown(client, SHUT_WR);
    });
    RecordingServer server(socket.get());
    server.run();
    peer.join();
    socket.reset();
    ::close(client);
    EXPECT_EQ(server.sessions, 1);
    EXPECT_EQ(server.firstCommand, "noop");
}

TEST(HTTPServer, ConnectionWithoutAMethodIsNotAnswered) {
    for (const char* request : {"", "\r\nGET / HTTP/1.0\r\n", "TUKP"}) {
        Exchange exchange(request);
        RecordingServer server(exchange.socket.get());
        try {
            server.run();
            ADD_FAILURE() << "exception expected for <" << request << ">";
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            EXPECT_STREQ(e->getMessage(), "method expected");
        }
        EXPECT_EQ(exchange.answer(), "");
        EXPECT_EQ(server.sessions, 0);
    }
}

}  // namespace
