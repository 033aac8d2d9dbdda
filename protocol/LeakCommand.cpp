// "testLeak": allocates a block and drops the only pointer to it, so a test installation built
// with the leak checker can show that the daemon's leaks are found and fail its run. Known only
// when the daemon runs with RIZEDEZUV_TEST_COMMANDS set; otherwise an unknown command.
// Untrusted input: none (no arguments). Failures: "error in command" when arguments are given.
#include <cstring>

#include "foundation/Exception.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

namespace {

constexpr size_t leakedBytes = 4096;

// Out of line, so the block is made and forgotten in a frame of its own.
__attribute__((noinline)) void leakABlock() {
    char* volatile block = new char[leakedBytes];
    std::memset(block, 'L', leakedBytes);
    block = nullptr;
}

}  // namespace

void commandTestLeak(Server& connection) {
    requireTestCommands(connection);
    if (connection.argCount != 0) throw new Exception("error in command");
    leakABlock();
    connection.ok("leaked %zu bytes", leakedBytes);
}
