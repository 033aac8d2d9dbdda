// When the waiting room hands a connection out: its opening complete (a command protocol's first
// line, a web request's whole head), or as much as the room looks at, or the peer done sending.
#include <gtest/gtest.h>

#include <string>

#include "net/WaitingRoom.h"

namespace {
using Arrived = WaitingRoom::Arrived;

struct Case {
    const char* bytes;
    bool full;  // the peer has ended, or the room's window is full
    Arrived expected;
};

std::string nameOf(Arrived arrived) {
    switch (arrived) {
        case Arrived::incomplete:
            return "incomplete";
        case Arrived::web:
            return "web";
        case Arrived::command:
            return "command";
    }
    return "?";
}
}  // namespace

TEST(WaitingRoomTest, AnOpeningIsHandedOutOnceItIsComplete) {
    const Case cases[] = {
        {"", false, Arrived::incomplete},
        {"TUK", false, Arrived::incomplete},
        {"TUKP", false, Arrived::incomplete},
        {"TUKP\n", false, Arrived::command},
        {"TUKPS\n\x16\x03\x01", false, Arrived::command},
        {"tukp\r\nnoop\n", false, Arrived::command},
        {"TUKP ", false, Arrived::incomplete},  // the line may still hold more
        {"GE", false, Arrived::incomplete},
        {"GET", false, Arrived::incomplete},
        {"GET / HT", false, Arrived::incomplete},
        {"GET / HTTP/1.0\r\n", false, Arrived::incomplete},
        {"GET / HTTP/1.0\r\nHost: a\r\n", false, Arrived::incomplete},
        {"GET / HTTP/1.0\r\n\r\n", false, Arrived::web},
        {"get / HTTP/1.0\n\n", false, Arrived::web},
        {"HEAD / HTTP/1.0\r\nHost: a\r\n\r\n", false, Arrived::web},
        {"POST /config/ HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", false, Arrived::web},
        {"GETTER / x\n", false, Arrived::command},  // no web method: the handler answers it
        {"BREW / HTTP/1.0\r\n", false, Arrived::command},
        // What the peer sent before it ended, or a window full of one long head, goes out as it
        // is: the connection's own reader then reports what is wrong with it.
        {"GET / HT", true, Arrived::web},
        {"TUK", true, Arrived::command},
        {"", true, Arrived::command},  // ended before a byte: the handler reports it
        {"xxxxxxxx", true, Arrived::command},
    };
    for (const Case& c : cases) {
        std::string bytes(c.bytes);
        EXPECT_EQ(nameOf(WaitingRoom::classify(bytes.data(), bytes.size(), c.full)),
                  nameOf(c.expected))
            << "\"" << bytes << "\" full " << c.full;
    }
}
