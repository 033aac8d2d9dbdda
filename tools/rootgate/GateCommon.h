// Small helpers shared by the root gate's commands: exit statuses, the output line (which the
// daemon copies into its log), and the end of a command. The argument checks are the helpers'
// shared ones (tools/setuid/ArgumentText.h).
#pragma once

#include <cstdio>

#include "tools/setuid/ArgumentText.h"

// Exit statuses of the gate.
constexpr int gateOk = 0;         // the command did what it was asked
constexpr int gateRefused = 1;    // an argument was refused or the step failed
constexpr int gateUsage = 2;      // unknown command or wrong number of arguments
constexpr int gatePrivilege = 3;  // the privilege could not be given up: nothing was done after

// Writes one line (printf form, a "\n" is added) to standard output. Every control character
// of the formatted text becomes "?", so no argument can forge a second line.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Gives up the privilege for good and returns status; returns gatePrivilege instead when the
// drop fails or cannot be verified.
int finishCommand(int status);
