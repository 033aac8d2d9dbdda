// The commands that belong to the frame of a connection: "noop", "quit", "setProtocol" and the
// answers that are only meaningful during a wait. Untrusted input: the decoded arguments; a bad
// protocol number is refused with "invalid".
#include <cstdio>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

void commandNoop(Server& connection) {
    connection.ok("%s", "");
}

void commandQuit(Server& connection) {
    theLog().print(3, "connection terminated by client");
    connection.ok("%s", "");
    connection.terminate = true;
}

void commandSetProtocol(Server& connection) {
    int version = 0;
    if (connection.argCount != 1 || std::sscanf(connection.argument(1), "%d", &version) != 1) {
        throw new Exception("invalid");
    }
    connection.options.protocolVersion = version;
    if (version > 1) {
        connection.showCdrecord = true;
        connection.showMkisofs = true;
    }
    connection.ok("%s", "");
}

void commandUnanswered(Server& connection) {
    if (connection.openCommands > 0) connection.openCommands -= 1;
}
