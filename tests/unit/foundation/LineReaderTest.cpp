// Line splitting of tool output: terminators, backspace redraws, long lines, line ends split
// across reads, and the silence time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/LineReader.h"

namespace {

// A pipe whose read end feeds a LineReader; the test writes the child's side.
class PipeFixture {
public:
    PipeFixture() {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        reader.reset(new LineReader(fds[0]));
    }
    ~PipeFixture() {
        closeWriter();
        close(fds[0]);
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    // Every line until end of input.
    std::vector<std::string> drain(int timeoutSeconds = 5) {
        std::vector<std::string> lines;
        while (const char* line = reader->readLine(timeoutSeconds)) lines.push_back(line);
        return lines;
    }
    int fds[2];
    std::unique_ptr<LineReader> reader;
};

struct SplitCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

std::vector<SplitCase> splitCases() {
    std::string x4096(4096, 'x');
    std::string x5000(5000, 'x');
    std::string y5000(5000, 'y');
    return {
        {"LF", "abc\ndef\n", {"abc", "def"}},
        {"CRLF", "abc\r\ndef\n", {"abc", "def"}},
        {"bare CR", "abc\rdef\r", {"abc", "def"}},
        {"empty line after a line end is dropped", "abc\n\ndef\n", {"abc", "def"}},
        {"second empty line is kept", "abc\n\n\ndef\n", {"abc", "", "def"}},
        {"last line without terminator", "abc\ndef", {"abc", "def"}},
        {"nothing", "", {}},
        {"percent redraw", "12%\b\b\b13%\n", {"12%", "13%"}},
        {"redraw keeps the prefix", "abc: 5 MB\b\b\b\b4 MB\n", {"abc: 5 MB", "abc: 4 MB"}},
        {"more backspaces than text", "ab\b\b\b\bcd\n", {"ab", "cd"}},
        {"5000 bytes without terminator", x5000, {x4096, std::string(904, 'x')}},
        {"cut right before its LF gives no empty line", x4096 + "\nnext\n", {x4096, "next"}},
        {"redraw prefix counts against the bound",
         "abc\b" + y5000 + "\n",
         {"abc", "ab" + std::string(4094, 'y'), std::string(906, 'y')}},
    };
}

TEST(LineReaderTest, SplitsToolOutputIntoLines) {
    for (const SplitCase& c : splitCases()) {
        SCOPED_TRACE(c.name);
        PipeFixture pipe;
        // Writes of more than the pipe buffer would block: feed from a thread.
        std::thread writer([&] {
            pipe.write(c.input);
            pipe.closeWriter();
        });
        std::vector<std::string> lines = pipe.drain();
        writer.join();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(pipe.reader->readLine(5), nullptr) << "end of input stays the end";
    }
}

// A line end whose second half arrives in a later read behaves as if it came in one piece.
TEST(LineReaderTest, LineEndsSplitAcrossReads) {
    struct Case {
        const char* name;
        std::string first, second;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR then LF", "abc\r", "\ndef\n", {"abc", "def"}},
        {"LF then LF", "abc\n", "\ndef\n", {"abc", "def"}},
        {"backspace run", "12%\b", "\b\b13%\n", {"12%", "13%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeFixture pipe;
        pipe.write(c.first);
        const char* first = pipe.reader->readLine(5);
        ASSERT_NE(first, nullptr);
        std::vector<std::string> lines{first};
        pipe.write(c.second);
        pipe.closeWriter();
        for (const std::string& line : pipe.drain()) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(LineReaderTest, HasLineTellsWhetherAReadWouldWait) {
    PipeFixture pipe;
    pipe.write("a\nb\npartial");
    EXPECT_FALSE(pipe.reader->hasLine()) << "nothing read yet";
    EXPECT_STREQ(pipe.reader->readLine(5), "a");
    EXPECT_TRUE(pipe.reader->hasLine());
    EXPECT_STREQ(pipe.reader->readLine(5), "b");
    EXPECT_FALSE(pipe.reader->hasLine()) << "an unterminated piece is not a line yet";
}

TEST(LineReaderTest, SilenceLongerThanTheTimeoutThrows) {
    PipeFixture pipe;
    pipe.write("first\n");
    EXPECT_STREQ(pipe.reader->readLine(1), "first");
    try {
        pipe.reader->readLine(1);
        FAIL() << "no timeout";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage(), "timeout");
    }
}

// The time-out bounds each wait, not the whole run: a child that talks regularly may run longer.
TEST(LineReaderTest, TimeoutBoundsSilenceNotDuration) {
    PipeFixture pipe;
    std::thread writer([&] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pipe.write("tick\n");
        }
        pipe.closeWriter();
    });
    std::vector<std::string> lines;
    try {
        lines = pipe.drain(1);  // 300 ms gaps, 1.5 s in all
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        ADD_FAILURE() << e->getMessage();
    }
    writer.join();
    EXPECT_EQ(lines.size(), 5u);
}

// Without a time-out the reader waits, also on a descriptor somebody made non-blocking.
TEST(LineReaderTest, ZeroTimeoutWaitsEvenOnNonBlockingDescriptor) {
    PipeFixture pipe;
    fcntl(pipe.fds[0], F_SETFL, fcntl(pipe.fds[0], F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pipe.write("late\n");
    });
    const char* line = pipe.reader->readLine(0);
    writer.join();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "late");
}

TEST(LineReaderTest, ReadErrorEndsInputInsteadOfSpinning) {
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read gives EISDIR
    ASSERT_GE(dir, 0);
    LineReader reader(dir);
    EXPECT_EQ(reader.readLine(0), nullptr);
    close(dir);
}

}  // namespace
