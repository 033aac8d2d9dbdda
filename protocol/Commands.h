// The command handlers of the protocol layer, which its command table (CommandTable.cpp) names
// with their words; the jobs layer adds its own (jobs/JobCommands.h). A handler receives the connection after the frame has split, decoded and logged
// the line; it replies through the connection (or throws an Exception for "ERR").
#pragma once

#include "foundation/String.h"
#include "protocol/CommandTable.h"

class ConfigSnapshot;
class Server;
struct WriterRecord;

// Commands of the frame itself (CommandsFrame.cpp).
void commandNoop(Server& connection);
void commandQuit(Server& connection);
void commandSetProtocol(Server& connection);
// Answers of a client to a wait ("cancel", "setAcceptMedium", ...) that arrive outside one: no
// reply, and the open command is taken back so the frame stays balanced.
void commandUnanswered(Server& connection);

// Options of the next job, the client's description of itself and the tool output switches
// (CommandsOptions.cpp).
void commandClient(Server& connection);
void commandResetOptions(Server& connection);
void commandSetAcceptKey(Server& connection);
void commandSetBootImage(Server& connection);
void commandSetCopies(Server& connection);
void commandSetFlag(Server& connection);  // every "set..." that only switches an option on
void commandSetMedium(Server& connection);
void commandSetOverburn(Server& connection);
void commandSetProjectInfo(Server& connection);
void commandSetShowCdrecord(Server& connection);
void commandSetShowMkisofs(Server& connection);
void commandSetSpeed(Server& connection);
void commandSetVerify(Server& connection);
void commandSetVolumeID(Server& connection);
void commandSetWaitForEmptyCD(Server& connection);
void commandSetWriteProtection(Server& connection);
void commandSystem(Server& connection);
void commandUser(Server& connection);
void commandVm(Server& connection);

// Project files of the logged-in user (CommandsProject.cpp).
void commandListProjects(Server& connection);
void commandLoadProject(Server& connection);
void commandSaveProject(Server& connection);
// The file projectsDir/<user>/<name> of the connection's user; the user id is made one safe
// path component, name must have passed checkClientPath.
String projectFilePath(const Server& connection, const char* name);

// The export tree (CommandsListing.cpp).
void commandList(Server& connection);
void commandStat(Server& connection);
// Throws "file name contains /../" when a "/"-separated component of name is exactly "..".
void checkClientPath(const char* name);
// exportDir of settings + "/" + name, joined with a single "/", without trailing "/" (a lone
// "/" stays).
String exportPath(const ConfigSnapshot& settings, const char* name);
// " MP3 " / " OGG " / " WAV " + playing time in seconds for a name ending in ".mp3", ".ogg" or
// ".wav" (either case) whose header can be read; "" otherwise.
String audioListingText(const char* path, const char* name);

// Login and accounts (CommandsAccount.cpp).
void commandChangePassword(Server& connection);
void commandLogin(Server& connection);
void commandNewAccount(Server& connection);

// The commands that run jobs on the writers, and the writer list, are the jobs layer's
// (jobs/JobCommands.h).
// Also of the test installations only: moves the daemon's clock by a number of seconds
// (MoveClockCommand.cpp). Otherwise an unknown command.
void commandTestMoveClock(Server& connection);
// And this one: leaks a block on purpose, for the leak checker's test (LeakCommand.cpp).
void commandTestLeak(Server& connection);
// Throws "unknown command" (the line saved as for any unknown word) unless the daemon runs with
// RIZEDEZUV_TEST_COMMANDS set (TestCommandGate.cpp).
void requireTestCommands(Server& connection);
// A writer's label: its number, a blank and its inquiry text, cut to 27 characters
// (WriterLabel.cpp).
String writerLabel(const WriterRecord& writer);

// Sessions in the spool store and the uploads into them (CommandsSession.cpp).
void commandCloseSession(Server& connection);
void commandGetSessionInfo(Server& connection);
void commandLinkFile(Server& connection);
void commandLinkTrack(Server& connection);
void commandListSessions(Server& connection);
void commandMkdir(Server& connection);
void commandNewSession(Server& connection);
void commandOpenSession(Server& connection);
void commandPutDummy(Server& connection);
void commandPutFile(Server& connection);
void commandPutFileContinue(Server& connection);
void commandPutFileEnd(Server& connection);
void commandPutFileStart(Server& connection);
void commandPutTrack(Server& connection);
void commandRemove(Server& connection);
