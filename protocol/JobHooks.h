// What the connection class of the jobs layer (ServerPro) gives the protocol frame, which knows
// no job code: the commands that run jobs, and the tray run that an answer during a wait asks
// for. A plain connection has neither. No untrusted input; nothing here fails.
#pragma once

#include "protocol/CommandTable.h"

class Server;

struct JobHooks {
    // Searched by the dispatcher after the protocol's own table.
    CommandTable commands;
    // Closes the tray of the calling thread's writer (loadAnsweringWriter, jobs/WriterTray.h);
    // null: no tray.
    void (*loadMedium)(Server& connection) = nullptr;
};
