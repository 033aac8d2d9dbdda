// The connection's entry to the image job and its tray and bus runs on the calling thread's
// writer (every job uses them; the runs themselves are in jobs/WriterTray.cpp). The burn job is
// BurnJob (jobs/BurnJob.h).
// No untrusted input. Failures throw Exception (only the eject reports one).
#include "foundation/Exception.h"
#include "jobs/Jobs.h"
#include "jobs/WriterTray.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"

// ---------------------------------------------------------------------------------------------
// Entry points of the command handlers

void runCreateImageJob(Server& connection) {
    connection.createISOImage();
}

// ---------------------------------------------------------------------------------------------
// Tray and bus

void Server::ejectMedium() {
    ::ejectMedium(callingThreadSlotIndex());
}

void Server::ejectNow() {
    ::ejectNow(callingThreadSlotIndex());
}

void Server::loadMedium() {
    ::loadMedium(callingThreadSlotIndex());
}

void Server::resetScsi() {
    ::resetScsi(callingThreadSlotIndex());
}
