// The command handlers' entry to the image job, and the connection's tray run for its answers
// during a wait (the burn job is BurnJob, jobs/BurnJob.h; the tray runs of every job are
// WriterTray's, jobs/WriterTray.h).
// No untrusted input. Failures throw the image job's Exception; the tray run's result is ignored.
#include "foundation/Exception.h"
#include "jobs/Jobs.h"
#include "jobs/WriterTray.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"

void runCreateImageJob(Server& connection) {
    connection.createISOImage();
}

void Server::loadMedium() {
    WriterTray(callingThreadSlotIndex(), jobSettings()).loadMedium();
}
