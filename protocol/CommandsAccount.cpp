// The commands "login", "newAccount" and "changePassword": argument count checks, then the
// login logic of Login.h on the process-wide accounts object. Untrusted input: the decoded
// user id, clear password (never logged; wiped from the buffers after use) and e-mail address;
// Login.h checks and uses them. Failures throw the Exception of the login logic, whose text is
// the "ERR" reply; the connection's user stays as it was.
#include <string.h>

#include <memory>

#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "protocol/Login.h"
#include "protocol/Server.h"

namespace {

// The accounts object of the connection's server.
Accounts& accounts(const Server& connection) {
    return connection.context.accounts();
}

// A clear password does not stay in the connection's buffers after its command.
void wipeArgument(Server& connection, int index) {
    explicit_bzero(connection.words[index], Server::wordSize);
    explicit_bzero(connection.lineStr, Server::lineSize);
}

void requireArguments(const Server& connection, int count) {
    if (connection.argCount != count) throw new Exception("error in command");
}

}  // namespace

void commandLogin(Server& connection) {
    requireArguments(connection, 2);
    LoginSettings settings = LoginSettings::fromSettings(*connection.settings());
    try {
        loginCommand(accounts(connection), settings, connection.options.protocolVersion,
                     connection.argument(1), connection.argument(2), connection.peerName.cStr(),
                     connection.userId, connection.passwordHash);
    } catch (Exception* e) {
        wipeArgument(connection, 2);
        throw;
    }
    wipeArgument(connection, 2);
    connection.ok("%s", loginCompleted);
}

void commandNewAccount(Server& connection) {
    requireArguments(connection, 2);
    LoginSettings settings = LoginSettings::fromSettings(*connection.settings());
    newAccountCommand(accounts(connection), settings, connection.argument(1),
                      connection.argument(2));
    connection.ok("%s", newAccountAdded);
}

void commandChangePassword(Server& connection) {
    requireArguments(connection, 1);
    LoginSettings settings = LoginSettings::fromSettings(*connection.settings());
    try {
        changePasswordCommand(accounts(connection), settings, connection.userId,
                              connection.passwordHash, connection.argument(1));
    } catch (Exception* e) {
        wipeArgument(connection, 1);
        throw;
    }
    wipeArgument(connection, 1);
    connection.ok("%s", passwordChangedText);
}
