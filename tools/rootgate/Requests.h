// The requests of the root gate's table (main.cpp), each with the arguments it is given, and
// the exit statuses they end with, which the server takes as the result. Every request checks
// its arguments with the caller's rights, borrows the privilege only for its own system calls,
// gives it up for good (checked) and only then reports what it did or why it refused.
#pragma once

#include <cstdio>

#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"

constexpr int gateOk = 0;                           // the command did what it was asked
constexpr int gateRefused = 1;                      // an argument was refused or the step failed
constexpr int gateUsage = usageStatus;              // unknown command or wrong number of arguments
constexpr int gatePrivilege = privilegeKeptStatus;  // the privilege could not be given up

// Gives up the privilege for good (unchecked here: the gate's final check reports a failure),
// then reports the line (as report does) and returns gateRefused.
int refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "prepareDevice": gives the user uidText (decimal; it must be the caller's real uid) ownership
// of device and read/write permission for the owner. Acts only on CD/DVD drives: block devices
// of the SCSI CD-ROM driver (major 11) and SCSI generic nodes (major 21) whose device type is 5
// (CD-ROM), whose opened node lies below "/dev" (symbolic links followed with the caller's
// rights, the place read back from the open descriptor). With allowPlainFile (only offered
// when the gate is not set-user-id) a regular file anywhere is accepted too, for simulated
// drives.
int prepareDevice(const char* device, const char* uidText, bool allowPlainFile);

// "-pam": reads two lines from in, the user id and the password. Authenticates them with PAM
// (the service "VORodevUdir", whose file is tools/rootgate/pam.d/VORodevUdir: authentication,
// then account management) and prints "<id> authenticated" and returns gateOk on success. On
// every failure it prints a line that never contains the word "authenticated" and returns
// gateRefused. The password is never printed and is wiped from memory after use.
int checkPam(FILE* in);

// "setScheduler": sets the scheduling of process pidText (decimal) to policy (only "RR", round
// robin) with the real-time priority priorityText (decimal, 1..97: the system's range for round
// robin cut at the 97 the server asks for). Refuses a process whose real or effective uid is
// not the caller's, and reports a process that ended during the change as a failure.
int setScheduler(const char* pidText, const char* policy, const char* priorityText);

// "-scsi": asks every SCSI host adapter to rescan all its channels, targets and units (writes
// "- - -" to /sys/class/scsi_host/hostN/scan), so a writer that dropped off the bus is found
// again. Returns gateOk when at least one host was rescanned, gateRefused otherwise.
int resetScsi();
