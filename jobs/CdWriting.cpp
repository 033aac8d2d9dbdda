// The command handlers' entry to the image job (the burn job is BurnJob, jobs/BurnJob.h; the
// tray runs of every job are WriterTray's, jobs/WriterTray.h).
// No untrusted input. Failures throw the image job's Exception.
#include "jobs/Jobs.h"
#include "protocol/Server.h"

void runCreateImageJob(Server& connection) {
    connection.createISOImage();
}
