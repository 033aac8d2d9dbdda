// The TLS side of a command connection: a certificate that cannot be loaded, the handshake with
// a real OpenSSL client, lines both ways, a clean close as end of input, a client below TLS 1.2
// refused, writes from another thread while the connection's thread reads, and the descriptor
// closed once (by the plain socket). The certificate is made in the test, never stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "net/InputStream.h"
#include "net/SSLContext.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/ThrownText.h"

namespace {

// The client end: an OpenSSL client on one end of a socket pair, run in its own thread.
class TlsClient {
public:
    explicit TlsClient(int descriptor, int maxVersion = 0) : descriptor(descriptor) {
        context = SSL_CTX_new(TLS_client_method());
        if (maxVersion) {
            SSL_CTX_set_security_level(context, 0);
            SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(context, maxVersion);
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, descriptor);
    }
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(descriptor);
    }
    bool connect() { return SSL_connect(ssl) == 1; }
    bool send(const std::string& text) {
        return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
    }
    // Reads until count line feeds have arrived or the connection ends.
    std::string receiveLines(int count) {
        std::string text;
        char block[4096];
        int lines = 0;
        while (lines < count) {
            int n = SSL_read(ssl, block, sizeof block);
            if (n <= 0) break;
            for (int i = 0; i < n; i++) lines += block[i] == '\n';
            text.append(block, n);
        }
        return text;
    }
    void closeCleanly() { SSL_shutdown(ssl); }
    void hangUp() { ::shutdown(descriptor, SHUT_RDWR); }

private:
    int descriptor;
    SSL_CTX* context;
    SSL* ssl;
};

// Where the suite keeps its certificate files: one directory for the whole process, because the
// process-wide context keeps the file it was first made from (across --gtest_repeat as well).
struct CertificateDirectory {
    std::string path;
    CertificateDirectory() {
        char pattern[] = "/tmp/riz-ssl-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~CertificateDirectory() { removeAll(); }
    void removeAll() const {
        std::remove((path + "/ssl.pem").c_str());
        std::remove((path + "/broken.pem").c_str());
        ::rmdir(path.c_str());
    }
};

const CertificateDirectory& certificateDirectory() {
    static CertificateDirectory directory;
    return directory;
}

class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = certificateDirectory().path;
        ASSERT_FALSE(directory.empty());
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        serverEnd = pair[0];
        clientEnd = pair[1];
    }
    static std::string certificate() {
        std::string path = certificateDirectory().path + "/ssl.pem";
        if (access(path.c_str(), R_OK) != 0)
            riz_test::writeSelfSignedPem(path, riz_test::PemOrder::keyFirst);
        return path;
    }

    std::string directory;
    int serverEnd = -1;
    int clientEnd = -1;
};

// A certificate that does not load leaves no context behind, so a later connection chooses
// again. The context is made once per process, so this runs in a fresh process of its own,
// whatever ran before it.
TEST_F(SSLSocketTest, AnUnloadableCertificateFailsAndIsTriedAgainLater) {
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = true;
            auto check = [&](bool good, const std::string& what) {
                if (!good) std::fprintf(stderr, "%s\n", what.c_str());
                ok = ok && good;
            };
            std::string broken = directory + "/broken.pem";
            FILE* out = std::fopen(broken.c_str(), "we");
            std::fputs("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n", out);
            std::fclose(out);
            ::close(clientEnd);
            Socket plain(serverEnd);
            std::string failure = thrownText([&] { SSLSocket secure(plain, broken.c_str()); });
            check(failure.rfind("Cannot load the certificate " + broken + ": ", 0) == 0,
                  "load: " + failure);
            std::string missing = directory + "/missing.pem";
            std::string chosen = SSLContext::certificateFileFor(missing.c_str()).cStr();
            check(chosen == SSLContext::internalCertificateFile, "missing file: " + chosen);
            chosen = SSLContext::certificateFileFor(certificate().c_str()).cStr();
            check(chosen == certificate(), "existing file: " + chosen);
            certificateDirectory().removeAll();  // no destructors run after _Exit
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(SSLSocketTest, LinesBothWaysAndACleanCloseIsEndOfInput) {
    Socket plain(serverEnd);
    std::string received;
    std::thread client([&] {
        TlsClient tls(clientEnd);
        ASSERT_TRUE(tls.connect());
        tls.send("first line\nsecond ");
        tls.send("line\n");
        received = tls.receiveLines(1);
        tls.closeCleanly();
        tls.hangUp();
    });
    {
        SSLSocket secure(plain, certificate().c_str());
        ASSERT_NE(secure.getInputStream(), nullptr);
        EXPECT_EQ(secure.getDescriptor(), serverEnd);
        char line[100];
        ASSERT_NE(secure.getInputStream()->readLine(line, sizeof line), nullptr);
        EXPECT_STREQ(line, "first line");
        ASSERT_NE(secure.getInputStream()->readLine(line, sizeof line), nullptr);
        EXPECT_STREQ(line, "second line");
        const char reply[] = "OK connected\n";
        EXPECT_EQ(secure.write(reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
        EXPECT_EQ(secure.getInputStream()->readLine(line, sizeof line), nullptr);
        EXPECT_EQ(secure.getInputStream()->read(), -1);
    }
    client.join();
    EXPECT_EQ(received, "OK connected\n");
    // The secure socket left the descriptor open for the plain one, in blocking mode again.
    EXPECT_NE(fcntl(serverEnd, F_GETFD), -1);
    EXPECT_EQ(fcntl(serverEnd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_STREQ(SSLContext::certificateFileFor("").cStr(), certificate().c_str())
        << "the first certificate stays in force";
}

TEST_F(SSLSocketTest, ClientBelowTls12IsRefused) {
    Socket plain(serverEnd);
    bool connected = true;
    std::thread client([&] {
        TlsClient tls(clientEnd, TLS1_1_VERSION);
        connected = tls.connect();
        tls.hangUp();
    });
    std::string failure = thrownText([&] { SSLSocket secure(plain, certificate().c_str()); });
    client.join();
    EXPECT_EQ(failure.rfind("SSL_accept failed (", 0), 0u) << failure;
    EXPECT_FALSE(connected);
}

TEST_F(SSLSocketTest, WritesFromAnotherThreadWhileTheConnectionReads) {
    Socket plain(serverEnd);
    const int count = 300;
    std::string received;
    std::thread client([&] {
        TlsClient tls(clientEnd);
        ASSERT_TRUE(tls.connect());
        for (int i = 0; i < count; i++) tls.send("answer " + std::to_string(i) + "\n");
        received = tls.receiveLines(count);
        tls.closeCleanly();
        tls.hangUp();
    });
    SSLSocket secure(plain, certificate().c_str());
    std::thread worker([&] {
        for (int i = 0; i < count; i++) {
            std::string line = "HINT percentDone " + std::to_string(i) + "\n";
            secure.write(line.data(), static_cast<int>(line.size()));
        }
    });
    int lines = 0;
    char line[100];
    while (secure.getInputStream()->readLine(line, sizeof line)) {
        EXPECT_EQ(std::string(line), "answer " + std::to_string(lines));
        lines++;
    }
    worker.join();
    client.join();
    EXPECT_EQ(lines, count);
    std::string expected;
    for (int i = 0; i < count; i++) expected += "HINT percentDone " + std::to_string(i) + "\n";
    EXPECT_EQ(received, expected);
}

TEST_F(SSLSocketTest, DescriptorIsClosedOnceByThePlainSocket) {
    std::thread client([&] {
        TlsClient tls(clientEnd);
        tls.connect();
        tls.closeCleanly();
        tls.hangUp();
    });
    {
        Socket plain(serverEnd);
        { SSLSocket secure(plain, certificate().c_str()); }
        EXPECT_NE(fcntl(serverEnd, F_GETFD), -1);
        client.join();
    }
    EXPECT_EQ(fcntl(serverEnd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
