// Writing a whole buffer: every byte arrives in order, a failure reports its errno and how far
// the write came, so that a caller can mend the cause and resume where it stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "foundation/WriteAll.h"

namespace {

std::string someBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 31 + i / 977);
    return bytes;
}

std::string readAll(int fd) {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
}

TEST(WriteAll, EveryByteArrivesInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string bytes = someBytes(3 << 20);  // far more than the pipe holds at once
    std::string got;
    std::thread reader([&] { got = readAll(fds[0]); });
    size_t written = 0;
    EXPECT_EQ(writeAll(fds[1], bytes.data(), bytes.size(), &written), 0);
    EXPECT_EQ(written, bytes.size());
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived";
}

TEST(WriteAll, AFailureTellsItsErrnoAndHowFarTheWriteCame) {
    size_t written = 99;
    EXPECT_EQ(writeAll(-1, "x", 1, &written), EBADF);
    EXPECT_EQ(written, 0u);

    // A full pipe that does not block stops the write part-way; once it is drained the rest
    // goes on from there.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string bytes = someBytes(1 << 20);
    EXPECT_EQ(writeAll(fds[1], bytes.data(), bytes.size(), &written), EAGAIN);
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, bytes.size());
    std::string got = readAll(fds[0]);
    EXPECT_EQ(got.size(), written);
    size_t more = 0;
    int error = 0;
    while (written + more < bytes.size()) {
        size_t step = 0;
        error =
            writeAll(fds[1], bytes.data() + written + more, bytes.size() - written - more, &step);
        more += step;
        got += readAll(fds[0]);
        if (error != 0 && error != EAGAIN) break;
    }
    EXPECT_TRUE(error == 0 || error == EAGAIN) << error;
    ::close(fds[1]);
    got += readAll(fds[0]);
    ::close(fds[0]);
    EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived";
}

}  // namespace
