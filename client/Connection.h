// One connection to the server's port, plain or TLS: the opening line ("TUKP" or "TUKPS"), then
// lines and raw bytes both ways. Reads untrusted bytes from the network: lines are cut at 64 KB,
// every wait has a time-out. Fails with ConnectionError (a message for the user).
#pragma once

#include <openssl/ssl.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace tukp {

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user interrupted the run (Ctrl-C) where it cannot be cancelled politely; the connection
// is given up. what() tells what became of the job.
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectionOptions {
    std::string host = "localhost";
    int port = 12411;
    bool tls = false;
    std::string caFile;     // trusted certificate(s) for TLS; empty: the system's store
    bool insecure = false;  // TLS without checking the server's certificate
};

class Connection {
public:
    // Connects, sends the opening line and, for TLS, does the handshake and checks the
    // certificate against the host name. Throws ConnectionError.
    explicit Connection(const ConnectionOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends text + "\n". Throws ConnectionError when the server has gone.
    void sendLine(const std::string& text);
    // Keeps text + "\n" back: it leaves in one write with the bytes that follow it, so a
    // command and its data meet no delayed acknowledgement between them.
    void holdLine(const std::string& text);
    // Sends bytes as they are, after what holdLine kept; while the held bytes stay below 64 KiB
    // they are held too (readLine and flush send them). Lines that arrive meanwhile are kept
    // for readLine.
    void sendBytes(const char* data, size_t length);
    // Sends what is held.
    void flush();
    // While flag is set (not null) and rises above seen, a send or a read that waits throws
    // Interrupted (an upload or an image stream stops at once on Ctrl-C); null ends that.
    void stopOn(const volatile std::sig_atomic_t* flag, int seen = 0) {
        stopFlag = flag;
        stopSeen = seen;
    }

    enum ReadResult { Line, Timeout, Closed };
    // One line without its "\n" (and a "\r" before it). Timeout when nothing complete came
    // within timeoutMs (the partial line stays buffered).
    ReadResult readLine(std::string& line, int timeoutMs);
    // Exactly length bytes (the raw data after a sector line). False at end of input or after
    // timeoutMs without progress.
    bool readBytes(char* out, size_t length, int timeoutMs);

private:
    // Closes the TLS state and the socket (also for a connection whose construction failed).
    void release();
    void openSocket(const ConnectionOptions& options);
    void startTls(const ConnectionOptions& options);
    std::string readPlainLine();
    // Waits up to timeoutMs for input and appends what came; false on time-out or end.
    bool fill(int timeoutMs);
    // Reads what the socket holds without waiting (used while sending).
    void drainReadable();
    void sendNow(const char* data, size_t length);
    ssize_t readSome(char* buffer, size_t size);

    int descriptor = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    std::string buffer;  // received, not yet handed out
    std::string held;    // to send, waiting for the bytes that follow it
    bool ended = false;  // the server closed its side
    const volatile std::sig_atomic_t* stopFlag = nullptr;
    int stopSeen = 0;
    bool stopRequested() const { return stopFlag && *stopFlag > stopSeen; }
};

}  // namespace tukp
