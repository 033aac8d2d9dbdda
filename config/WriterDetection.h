// Writer and reader detection: finds the CD/DVD drives the server can use (the kernel's IDE
// list, "cdrecord -scanbus" or the `devices` setting), asks cdrecord for each drive's inquiry
// data and capabilities, names and numbers the drives, creates their per-writer items and fills
// the writer records of the process-wide configuration.
#pragma once

#include "foundation/String.h"

// Rebuilds the writer table from scratch (called by Config::reload). Throws Exception: the
// first error of a writer ends detection; no writer at all gives "Cannot autodetect a writer."
// or "Error running \"cdrecord -scanbus\"" with a help that suggests what to do.
void detectWriters();
