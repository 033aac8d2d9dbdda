// Small helpers shared by the root gate's commands: exit statuses, the output line (which the
// daemon copies into its log), strict decimal parsing, and the end of a command.
#pragma once

#include <cstdio>

// Exit statuses of the gate.
constexpr int gateOk = 0;         // the command did what it was asked
constexpr int gateRefused = 1;    // an argument was refused or the step failed
constexpr int gateUsage = 2;      // unknown command or wrong number of arguments
constexpr int gatePrivilege = 3;  // the privilege could not be given up: nothing was done after

// Writes one line (printf form, a "\n" is added) to standard output. Every control character
// of the formatted text becomes "?", so no argument can forge a second line.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when text is 1 to 19 decimal digits (no sign, no blanks) whose value is at most max;
// the value is stored then.
bool parseDecimal(const char* text, unsigned long long max, unsigned long long& value);

// True when text contains a byte below 32 or 127.
bool hasControlCharacter(const char* text);

// Gives up the privilege for good and returns status; returns gatePrivilege instead when the
// drop fails or cannot be verified.
int finishCommand(int status);
