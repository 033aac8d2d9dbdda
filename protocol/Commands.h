// The command table of the protocol: every command word the dispatcher knows, with the function
// that runs it. A handler receives the connection after the frame has split, decoded and logged
// the line; it replies through the connection (or throws an Exception for "ERR").
#pragma once

class Server;

using CommandHandler = void (*)(Server& connection);

struct CommandEntry {
    const char* name;        // command word, compared without regard to case
    CommandHandler handler;  // runs the command
};

// The entry for word, or null when the table has none.
const CommandEntry* findCommand(const char* word);

// Commands of the frame itself (CommandsFrame.cpp).
void commandNoop(Server& connection);
void commandQuit(Server& connection);
void commandSetProtocol(Server& connection);
// Answers of a client to a wait ("cancel", "setAcceptMedium", ...) that arrive outside one: no
// reply, and the open command is taken back so the frame stays balanced.
void commandUnanswered(Server& connection);
