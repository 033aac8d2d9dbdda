// The gate of the commands that only test installations know: with the environment variable
// RIZEDEZUV_TEST_COMMANDS unset or empty they answer as any unknown word does.
// Untrusted input: none (the environment is the administrator's).
#include <cstdlib>

#include "foundation/Exception.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

void requireTestCommands(Server& connection) {
    const char* value = std::getenv("RIZEDEZUV_TEST_COMMANDS");
    if (value != nullptr && *value != '\0') return;
    connection.saveLineStr();
    throw new Exception("unknown command");
}
