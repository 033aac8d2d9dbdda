// The commands that start a job on a writer ("burnSession", "createImage", "burnCopy",
// "readImage", "blank", and "testReserveWriter" of the test installations) and the writer list
// ("listWriters", "setWriter"): the jobs layer's command table, which the connection class of
// this layer (ServerPro) gives the dispatcher.
#pragma once

#include "protocol/CommandTable.h"

class Server;

// The table of the commands below; the dispatcher searches it after the protocol's own.
const CommandTable& jobCommandTable();

// The handlers make the checks of the command, set the options the command line asks for, and
// hand the connection to the job (jobs/Jobs.h), which sends the final reply. Failed checks
// throw an Exception with the error text before anything has changed.
void commandBlank(Server& connection);
void commandBurnCopy(Server& connection);
void commandBurnSession(Server& connection);
void commandCreateImage(Server& connection);
void commandListWriters(Server& connection);
void commandReadImage(Server& connection);
void commandSetWriter(Server& connection);
// A job of the test installations only (RIZEDEZUV_TEST_COMMANDS set): reserves a writer, waits
// for a medium it accepts, answers with what it found and frees the writer
// (ReserveWriterCommand.cpp). Otherwise an unknown command.
void commandTestReserveWriter(Server& connection);
