// End-to-end tests of "TUKPS": with the configuration directory's "ssl.pem" a real OpenSSL
// client gets "SSL: JRE", completes the handshake and speaks the command protocol over TLS;
// with `SSL` off the answer is "SSL: not available" and the protocol goes on in the clear;
// without any certificate the connection ends after "SSL: internal" with a clear log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/SSLContext.h"
#include "tests/integration/Harness.h"

using riz_test::DaemonTest;

namespace {

// One line of the plain connection, read byte by byte so nothing behind it is taken.
std::string readPlainLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        struct pollfd watch = {fd, POLLIN, 0};
        if (::poll(&watch, 1, 15000) <= 0 || ::read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        line.push_back(c);
    }
    return line;
}

bool isFinal(const std::string& line) {
    return line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
}

std::string finalOf(const std::vector<std::string>& lines) {
    return lines.empty() ? "no reply" : lines.back();
}

// A TLS client of the command protocol on an open connection.
class TlsCommandClient {
public:
    explicit TlsCommandClient(int fd) : fd(fd) {
        context = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
    }
    ~TlsCommandClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    bool handshake() { return SSL_connect(ssl) == 1; }
    std::string protocolVersion() const { return SSL_get_version(ssl); }
    bool sendLine(const std::string& line) { return sendRaw(line + "\n"); }
    bool sendRaw(const std::string& bytes) {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    // Lines up to and including the first final reply; each piece is waited for at most
    // timeoutMs.
    std::vector<std::string> readUntilFinal(int timeoutMs = 15000) {
        std::vector<std::string> lines;
        std::string line;
        while (readLine(line, timeoutMs)) {
            lines.push_back(line);
            if (isFinal(line)) break;
        }
        return lines;
    }
    // One line without its "\n"; false when none came within timeoutMs or the connection ended.
    bool readLine(std::string& line, int timeoutMs) {
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            if (ended || !receive(timeoutMs)) return false;
        }
    }
    // True when the server ends the connection within timeoutMs; the lines before it go to
    // rest.
    bool waitForClose(int timeoutMs, std::vector<std::string>* rest) {
        std::string line;
        while (readLine(line, timeoutMs)) rest->push_back(line);
        return ended;
    }
    void close() { SSL_shutdown(ssl); }

private:
    // One record's worth of bytes, waiting at most timeoutMs for the peer (the socket's receive
    // time-out, so the library's reads can never block for good).
    bool receive(int timeoutMs) {
        struct timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (timeoutMs < 1) limit.tv_usec = 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char block[4096];
        int n = SSL_read(ssl, block, sizeof block);
        if (n > 0) {
            pending.append(block, static_cast<size_t>(n));
            return true;
        }
        ended = SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;
        return false;
    }

    int fd;
    SSL_CTX* context;
    SSL* ssl;
    std::string pending;
    bool ended = false;  // the connection has ended (or failed)
};

}  // namespace

class SSLCommandTest : public DaemonTest {};

TEST_F(SSLCommandTest, CommandProtocolOverTlsWithTheConfiguredCertificate) {
    riz_test::writeTestCertificate(harness.configDir + "/ssl.pem");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (int round = 0; round < 2; round++) {  // the second one uses the kept context
        int fd = riz_test::connectLoopback(harness.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "TUKPS\n", 6), 6);
        EXPECT_EQ(readPlainLine(fd), "SSL: JRE");
        {
            TlsCommandClient client(fd);
            ASSERT_TRUE(client.handshake());
            EXPECT_TRUE(client.protocolVersion() == "TLSv1.3" ||
                        client.protocolVersion() == "TLSv1.2")
                << client.protocolVersion();
            std::vector<std::string> greeting = client.readUntilFinal();
            ASSERT_FALSE(greeting.empty());
            EXPECT_EQ(greeting.back(), "OK connected");
            ASSERT_TRUE(client.sendLine("noop"));
            std::vector<std::string> reply = client.readUntilFinal();
            ASSERT_FALSE(reply.empty());
            EXPECT_EQ(reply.back().rfind("OK", 0), 0u) << reply.back();
            client.close();  // a clean close ends the session like end of input
        }
        ::close(fd);
    }
    EXPECT_TRUE(harness.waitForLog("JRE SSL_accept OK"));
    EXPECT_TRUE(harness.waitForLog("Server::~Server terminated"));
    std::string log = harness.readLog();
    EXPECT_EQ(log.find("SSL_read error"), std::string::npos) << log;
}

TEST_F(SSLCommandTest, WithSslOffTheProtocolGoesOnInTheClear) {
    harness.addConfigLine("SSL = off");
    riz_test::writeTestCertificate(harness.configDir + "/ssl.pem");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = harness.connect();
    ASSERT_TRUE(client->sendLine("TUKPS"));
    std::string line;
    ASSERT_TRUE(client->readLine(line));
    EXPECT_EQ(line, "SSL: not available");
    std::vector<std::string> greeting = client->readUntilFinal();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back(), "OK connected");
    std::vector<std::string> reply = client->command("noop");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("OK", 0), 0u);
}

TEST_F(SSLCommandTest, WithoutAnyCertificateTheConnectionEnds) {
    struct stat info;
    if (::stat(SSLContext::internalCertificateFile, &info) == 0)
        GTEST_SKIP() << "this machine has an installed internal certificate";
    ASSERT_TRUE(harness.start()) << harness.lastError();
    int fd = riz_test::connectLoopback(harness.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "TUKPS\n", 6), 6);
    EXPECT_EQ(readPlainLine(fd), "SSL: internal");
    {
        TlsCommandClient client(fd);
        EXPECT_FALSE(client.handshake());
    }
    ::close(fd);
    EXPECT_TRUE(harness.waitForLog(std::string("Cannot load the certificate ") +
                                   SSLContext::internalCertificateFile));
}

// An upload over TLS that stops half-way ends after the idle limit as a plain one does: the
// client hears why, the connection is closed and the half-sent file is gone. The clock moves
// in steps, so the server's wait ends however late it began.
TEST_F(SSLCommandTest, AStalledUploadOverTlsEndsAfterTheIdleLimit) {
    harness.setEnv("RIZEDEZUV_TEST_COMMANDS", "1");
    riz_test::writeTestCertificate(harness.configDir + "/ssl.pem");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto control = harness.openCommandConnection();
    ASSERT_TRUE(control);
    ASSERT_EQ(control->command("newSession control").back(), "OK ");
    int fd = riz_test::connectLoopback(harness.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "TUKPS\n", 6), 6);
    ASSERT_EQ(readPlainLine(fd), "SSL: JRE");
    {
        TlsCommandClient client(fd);
        ASSERT_TRUE(client.handshake());
        ASSERT_EQ(finalOf(client.readUntilFinal()), "OK connected");
        ASSERT_TRUE(client.sendLine("newSession secure"));
        ASSERT_EQ(finalOf(client.readUntilFinal()), "OK ");
        ASSERT_TRUE(
            client.sendRaw("putFile half.bin 100000 644 1200000000\n" + std::string(40000, 's')));
        ASSERT_TRUE(harness.waitForLog("putFile half.bin"));
        std::string line;
        int moved = 0;
        while (moved < 2000 && !client.readLine(line, 700)) {
            ASSERT_EQ(control->command("testMoveClock 100").back().rfind("OK clock offset", 0), 0u);
            moved += 100;
        }
        EXPECT_GE(moved, 800) << line;
        std::vector<std::string> rest{line};
        EXPECT_TRUE(client.waitForClose(15000, &rest));
        EXPECT_EQ(finalOf(rest), "ERR nothing received for 900 seconds: connection closed");
    }
    ::close(fd);
    riz_test::ProgramResult left =
        harness.runProgram("/usr/bin/find", {harness.spoolDir, "-name", "*half.bin*"});
    EXPECT_EQ(left.out, "") << "no half-written file";
}
