// The response writer: its own close-on-exec duplicate, complete writes, the time-out against a
// peer that stops reading, a vanished peer, and message chains that leave no buffer behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"
#include "net/PrintWriter.h"
#include "tests/support/SocketPair.h"

namespace {

using riz_test::SocketPair;

TEST(PrintWriter, OwnsACloseOnExecDuplicate) {
    SocketPair pair;
    PrintWriter writer(pair.ours);
    EXPECT_NE(writer.getDescriptor(), pair.ours);
    // The duplicate needs the flag set on itself: plain dup() clears close-on-exec on the new
    // descriptor.
    EXPECT_TRUE(::fcntl(writer.getDescriptor(), F_GETFD) & FD_CLOEXEC);
    writer.close();
    // A repeated close must do nothing, since the old number could by then belong to another open
    // file.
    writer.close();
    EXPECT_EQ(writer.getDescriptor(), -1);
    EXPECT_NE(::fcntl(pair.ours, F_GETFD), -1);  // the connection stays open
    EXPECT_EQ(writer.write("x", 0, 1), -1);
}

TEST(PrintWriter, MoveHandsTheDescriptorOver) {
    SocketPair pair;
    PrintWriter source(pair.ours);
    int descriptor = source.getDescriptor();
    PrintWriter target(std::move(source));
    EXPECT_EQ(source.getDescriptor(), -1);
    EXPECT_EQ(target.getDescriptor(), descriptor);
    // This writer already holds its own duplicate, so the move assignment is tested on a target
    // with a live descriptor.
    PrintWriter other(pair.ours);
    other = std::move(target);
    EXPECT_EQ(other.getDescriptor(), descriptor);
    EXPECT_EQ(target.getDescriptor(), -1);
}

TEST(PrintWriter, BadDescriptorThrows) {
    try {
        PrintWriter writer(-1);
        FAIL() << "exception expected";
    } catch (Exception* e) {
        // Exceptions are thrown as pointers, so the handler owns the object and has to delete it.
        std::unique_ptr<Exception> guard(e);
        EXPECT_EQ(
            std::string(e->getMessage()),
            "PrintWriter::PrintWriter: dup " + std::to_string(EBADF) + " " + std::strerror(EBADF));
    }
}

TEST(PrintWriter, WritesEverythingAtOffsetWithoutConversion) {
    SocketPair pair;
    // 2 << 20 is 2,097,152 bytes. The zero byte at 7 and the high byte at 8 lie past the start
    // offset 3, so both must arrive unchanged.
    std::string big(2 << 20, 'z');
    big[7] = '\0';
    big[8] = '\xE4';
    std::string received;
    // The reader has to run alongside the writer, or the full socket buffers would stall the
    // write.
    std::thread reader([&] { received = pair.receiveUntilEnd(); });
    {
        PrintWriter writer(pair.ours);
        EXPECT_GT(writer.write(big.data(), 3, big.size() - 3), 0);
        StringBuffer chars("\r\n\xFF");
        writer.print(chars);
        writer.print("end");
    }
    // The writer's duplicate went with its scope. Both descriptors must be closed before the
    // reader sees the end of the stream and join() returns.
    pair.closeOurs();
    reader.join();
    // The literal is split because "\xFFend" would take the "e" as another hex digit.
    EXPECT_EQ(received, big.substr(3) +
                            "\r\n\xFF"
                            "end");
}

TEST(PrintWriter, PeerThatStopsReadingTimesOut) {
    SocketPair pair;
    PrintWriter writer(pair.ours);
    writer.setTimeoutMilliseconds(50);
    std::string big(8 << 20, 'q');  // far more than the socket buffers hold
    try {
        writer.write(big.data(), 0, big.size());
        FAIL() << "exception expected";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage(), "timeout");
    }
}

TEST(PrintWriter, VanishedPeerEndsTheWriteQuietly) {
    SocketPair pair;
    pair.closePeer();
    PrintWriter writer(pair.ours);
    // Running into this limit would throw, so a plain -1 shows that the closed peer ended the
    // write.
    writer.setTimeoutMilliseconds(1000);
    EXPECT_EQ(writer.write("abc", 0, 3), -1);  // and no SIGPIPE
}

TEST(PrintWriter, TemporaryTextsAreConsumed) {
    SocketPair pair;
    PrintWriter writer(pair.ours);
    String kept("kept");
    // Counted after "kept" exists, so only a buffer left by the temporary chain could raise the
    // number.
    int buffersBefore = StringBuffer::existingCount();
    writer.print(temp.append("HTTP/1.0 ").append(200).append(" OK\r\n"));
    writer.print(kept);
    EXPECT_EQ(StringBuffer::existingCount(), buffersBefore);
    EXPECT_STREQ(kept.cStr(), "kept");
    writer.close();
    pair.closeOurs();
    EXPECT_EQ(pair.receiveUntilEnd(), "HTTP/1.0 200 OK\r\nkept");
}

}  // namespace
