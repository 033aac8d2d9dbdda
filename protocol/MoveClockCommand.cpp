// "testMoveClock SECONDS": moves the daemon's clock (foundation/Clock.h) forward by SECONDS (a
// negative number moves it back), so test installations can make time-outs, deadlines and the
// day change happen without waiting for them. Known only when the daemon runs with
// RIZEDEZUV_TEST_COMMANDS set; otherwise it is an unknown command like any other word.
// Untrusted input: the number (decimal, at most ten days either way). Failures: "error in
// command" for a missing or bad number.
#include <cerrno>
#include <cstdlib>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

namespace {

constexpr long long maxMoveSeconds = 10LL * 24 * 3600;

}  // namespace

void commandTestMoveClock(Server& connection) {
    requireTestCommands(connection);
    const char* text = connection.argument(1);
    char* end = nullptr;
    errno = 0;
    long long seconds = std::strtoll(text, &end, 10);
    if (connection.argCount != 1 || *text == '\0' || *end != '\0' || errno != 0 ||
        seconds > maxMoveSeconds || seconds < -maxMoveSeconds)
        throw new Exception("error in command");
    Clock::setOffset(Clock::getOffset() + seconds);
    connection.ok("clock offset %lld", Clock::getOffset());
}
