// The buffered readers of a connection: line reading across buffer fills, bulk reads and skips,
// the end-of-SSL-connection rule, the in-memory stream, and the request reader's mark/reset.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "net/BufferInputStream.h"
#include "net/InputStream.h"
#include "net/RequestInputStream.h"
#include "tests/support/SocketPair.h"

namespace {

using riz_test::SocketPair;

std::vector<std::string> readAllLines(InputStream& in, int size) {
    std::vector<std::string> lines;
    std::vector<char> buffer(size);
    while (char* line = in.readLine(buffer.data(), size)) lines.push_back(line);
    return lines;
}

struct LineCase {
    const char* name;
    std::string input;
    int capacity;  // stream buffer: small ones force lines across fills
    int size;      // readLine buffer
    std::vector<std::string> lines;
};

class InputStreamLines : public testing::TestWithParam<LineCase> {};

TEST_P(InputStreamLines, SplitsAsTheCommandLoopExpects) {
    const LineCase& c = GetParam();
    SocketPair pair;
    pair.send(c.input);
    pair.closePeer();
    InputStream in(pair.ours, c.capacity);
    EXPECT_EQ(readAllLines(in, c.size), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamLines,
    testing::Values(
        LineCase{"AcrossFills",
                 "alpha\nbeta\n\nlonglongline-xyz\nlast",
                 8,
                 1024,
                 {"alpha", "beta", "", "longlongline-xyz", "last"}},
        // A long line is taken in pieces of size-1 bytes; a newline right after a full piece
        // ends that piece, not an empty one after it.
        LineCase{"LongLineInPieces", "abcdefghij\nk\n", 4, 6, {"abcde", "fghij", "k"}},
        LineCase{"FullPieceWithReturn", "abcdefghi\r\nk\n", 4, 6, {"abcde", "fghi\r", "k"}},
        LineCase{"FullPieceThenReturn", "abcdefghij\r\nk\n", 4, 6, {"abcde", "fghij", "k"}},
        LineCase{"CarriageReturnKept", "noop\r\n", 16384, 1024, {"noop\r"}},
        LineCase{"NothingAtAll", "", 16, 1024, {}},
        LineCase{"HighBytes", "\xC3\xA4\xFF\n", 2, 1024, {"\xC3\xA4\xFF"}}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(InputStream, ByteFFIsNotEndOfInput) {
    SocketPair pair;
    pair.send("\xFF");
    pair.closePeer();
    InputStream in(pair.ours, 16);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, BulkReadTakesBufferedBytesFirstAndSkipCrossesFills) {
    SocketPair pair;
    pair.send("0123456789abcdefghij");
    pair.closePeer();
    InputStream in(pair.ours, 8);
    EXPECT_EQ(in.read(), '0');
    char bytes[32] = {};
    // Only what the buffer holds comes back: the caller loops for more.
    ASSERT_EQ(in.read(bytes, 2, 20), 7);
    EXPECT_EQ(std::string(bytes + 2, 7), "1234567");
    EXPECT_EQ(in.skip(10), 10);  // "89abcdefgh" over two fills
    EXPECT_EQ(in.read(bytes, 0, 20), 2);
    EXPECT_EQ(std::string(bytes, 2), "ij");
    EXPECT_EQ(in.read(bytes, 0, 20), -1);
    EXPECT_EQ(in.skip(5), 0);
}

TEST(InputStream, SkipStopsAtEndOfInput) {
    SocketPair pair;
    pair.send("abc");
    pair.closePeer();
    InputStream in(pair.ours, 2);
    EXPECT_EQ(in.skip(100), 3);
}

// The idle limit bounds each wait, not the whole read: bytes that come in time reset it. Past
// it the stream is out of step, and later reads and skips end at once instead of waiting a new
// limit each. The server's clock moves in steps while the stream waits.
TEST(InputStream, AnIdleLimitEndsAWaitAndTheStreamStaysEnded) {
    SocketPair pair;
    InputStream in(pair.ours, 8);
    in.setIdleLimit(600);
    pair.send("ab");
    char bytes[8] = {};
    EXPECT_EQ(in.read(bytes, 0, 8), 2);
    long long before = Clock::getOffset();
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        while (!done) {
            Clock::setOffset(Clock::getOffset() + 100);
            ::usleep(50000);
        }
    });
    int result = in.read(bytes, 0, 8);
    done = true;
    stepper.join();
    long long moved = Clock::getOffset() - before;
    Clock::setOffset(before);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(in.deadlinePassed());
    EXPECT_GE(moved, 600);
    // With the clock standing still, a new wait could only end by input: none comes.
    std::future<long long> later =
        std::async(std::launch::async, [&] { return in.read() + in.skip(10); });
    if (later.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        pair.send("0123456789x");  // let the stuck read go before failing
        FAIL() << "a read after the limit waited again";
    }
    EXPECT_EQ(later.get(), -1);
    // A new deadline (the next command line's) puts the stream back in use.
    in.clearDeadline();
    in.setIdleLimit(0);
    pair.send("c");
    EXPECT_EQ(in.read(), 'c');
}

// A stream whose refill throws what make() builds, as the secure stream does when its peer has
// gone.
class ThrowingStream : public InputStream {
public:
    explicit ThrowingStream(std::function<Exception*()> make)
        : InputStream(-1, 16), make(std::move(make)) {}
    int fill() override { throw make(); }

private:
    std::function<Exception*()> make;
};

// What the text of the failure reads decides nothing: only the secure stream's own
// end-of-connection failure is an end of input.
TEST(InputStream, ClosedSecureConnectionIsEndOfInputOtherErrorsPassOn) {
    ThrowingStream closed([] { return new SecurePeerClosed(6); });
    EXPECT_EQ(closed.read(), -1);
    char line[16];
    EXPECT_EQ(closed.readLine(line, sizeof line), nullptr);

    struct Case {
        const char* name;
        std::function<Exception*()> make;
        const char* text;
    };
    const Case cases[] = {
        {"read error", [] { return new ToolFailure("SSL_read error 1"); }, "SSL_read error 1"},
        {"same words, other failure", [] { return new Exception("%s", "SSL connection error 6"); },
         "SSL connection error 6"},
    };
    for (const Case& c : cases) {
        ThrowingStream broken(c.make);
        try {
            broken.read();
            ADD_FAILURE() << c.name << ": exception expected";
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            EXPECT_STREQ(e->getMessage(), c.text) << c.name;
        }
    }
}

TEST(BufferInputStream, HandsOutItsBytesOnceThenEnds) {
    BufferInputStream in("line one\nrest", 13);
    char line[64];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "line one");
    char bytes[64];
    ASSERT_EQ(in.read(bytes, 0, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "rest");
    // The held bytes must not come round again: a consumer would store them twice.
    EXPECT_EQ(in.read(bytes, 0, sizeof bytes), -1);
    EXPECT_EQ(in.read(), -1);

    BufferInputStream empty("", 0);
    EXPECT_EQ(empty.read(), -1);
}

std::string readBytes(RequestInputStream& in, int count) {
    std::string bytes;
    for (int i = 0; i < count; i++) {
        int c = in.read();
        if (c < 0) break;
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::string pattern(int length) {
    std::string bytes;
    for (int i = 0; i < length; i++) bytes.push_back(static_cast<char>('A' + i % 26));
    return bytes;
}

TEST(RequestInputStream, ResetWithinLimitReplaysTheBytes) {
    SocketPair pair;
    std::string data = pattern(300);
    pair.send(data);
    RequestInputStream in(pair.ours);
    EXPECT_EQ(in.reset(), 0);  // no mark yet
    in.mark(100);
    std::string first = readBytes(in, 50);
    EXPECT_EQ(in.reset(), 50);
    EXPECT_EQ(readBytes(in, 50), first);
}

TEST(RequestInputStream, ResetBeyondLimitDropsTheMarkAndStays) {
    SocketPair pair;
    std::string data = pattern(300);
    pair.send(data);
    RequestInputStream in(pair.ours);
    in.mark(100);
    readBytes(in, 101);
    EXPECT_EQ(in.reset(), 101);
    EXPECT_EQ(in.read(), static_cast<unsigned char>(data[101]));
    EXPECT_EQ(in.reset(), 0);  // the mark is gone
}

TEST(RequestInputStream, MarkSurvivesARefill) {
    SocketPair pair;
    std::string data = pattern(20);
    pair.send(data.substr(0, 10));
    RequestInputStream in(pair.ours, 16);
    readBytes(in, 5);
    in.mark(20);
    EXPECT_EQ(readBytes(in, 5), data.substr(5, 5));  // the buffer is used up now
    pair.send(data.substr(10));
    EXPECT_EQ(readBytes(in, 10), data.substr(10, 10));
    EXPECT_EQ(in.reset(), 15);
    EXPECT_EQ(readBytes(in, 15), data.substr(5, 15));
}

TEST(RequestInputStream, ByteFFAndEndOfInput) {
    SocketPair pair;
    pair.send("\xFF");
    pair.closePeer();
    RequestInputStream in(pair.ours);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), -1);
}

TEST(RequestInputStream, WaitReadable) {
    SocketPair pair;
    RequestInputStream in(pair.ours);
    EXPECT_EQ(in.waitReadable(10), 0);
    pair.send("ab");
    EXPECT_EQ(in.waitReadable(10000), 1);
    EXPECT_EQ(in.read(), 'a');
    // "b" is buffered: no wait, although the descriptor has nothing more.
    EXPECT_EQ(in.waitReadable(0), 1);
}

}  // namespace
