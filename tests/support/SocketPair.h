// A connected pair of local stream sockets for the unit tests: the code under test uses `ours`,
// the test plays the peer on `theirs`. Both ends are close-on-exec and closed at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace riz_test {

class SocketPair {
public:
    // Both ends are -1 when the pair cannot be made.
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        closePeer();
        closeOurs();
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Writes all of bytes from the peer's end (a failed write fails the test).
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(theirs, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += n;
        }
    }
    // Everything the peer receives until our end is closed.
    std::string receiveUntilEnd() {
        std::string bytes;
        char block[4096];
        ssize_t n;
        while ((n = ::read(theirs, block, sizeof block)) > 0) bytes.append(block, n);
        return bytes;
    }
    void closeOurs() {
        if (ours >= 0) ::close(ours);
        ours = -1;
    }
    void closePeer() {
        if (theirs >= 0) ::close(theirs);
        theirs = -1;
    }

    int ours;
    int theirs;
};

}  // namespace riz_test
