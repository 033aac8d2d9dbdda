// The jobs that the command handlers hand a connection to: writing the session, streaming its
// ISO image, copying, reading and blanking a disc. The handlers make the checks of the command
// (session open, features on) and call these; each job waits for and reserves its drive,
// reports its stages to the client and sends the command's final reply itself. A job throws an
// Exception whose text becomes the "ERR" reply. Most jobs are objects of their own (ImageJob,
// CopyJob, ReadJob, BlankJob) that talk to the client through a JobChannel; these forward to
// them with the connection as the channel. Each takes the settings the command took at its
// start (JobOutcome::settings) and reads them for its whole run.
#pragma once

#include "config/ConfigSnapshot.h"

class Server;

// "burnSession": writes the connection's session on one or more writers, as many copies as
// the options ask for; replies "OK cdrecord success". The handler has applied "multi",
// "offline" and "--reserveWriterOffline" to the options before.
void runBurnSessionJob(Server& connection, ConfigSnapshotPtr settings);

// "createImage": runs mkisofs on the session and streams the image to the client; replies
// "OK cdrecord success".
void runCreateImageJob(Server& connection, ConfigSnapshotPtr settings);

// "burnCopy": copies the disc in a reading drive to a writer; replies "OK cdrecord success".
void runBurnCopyJob(Server& connection, ConfigSnapshotPtr settings);

// "readImage": reads the disc in a drive into a new "iso" track of the session; replies
// "OK readcd success".
void runReadImageJob(Server& connection, ConfigSnapshotPtr settings);

// "blank" with the whole command line: blanks the rewritable disc in a writer in the mode the
// line names (blankModeOf); replies "OK cdrecord success".
void runBlankJob(Server& connection, const char* commandLine, ConfigSnapshotPtr settings);

// The blank mode a "blank" command line asks for: the line with a blank appended is searched
// for " all ", then " fast ", then " session "; the first found wins, none gives "help".
const char* blankModeOf(const char* commandLine);
