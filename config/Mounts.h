// The kernel's view of the machine as the writer detection reads it: the files below /proc
// (IDE drives, kernel version, mounted file systems). The directory is "/proc" unless the
// environment variable RIZEDEZUV_PROC_DIR names another one (a test tree, or a chroot's view).
#pragma once

#include "foundation/String.h"

// The directory that stands for /proc, without trailing "/".
String procDirectory();
// procDirectory() + "/" + name.
String procFile(const char* name);

// At most maxBytes bytes of a file (a proc file need not know its size); "" when it cannot be
// read. Only for small texts.
String readSmallFile(const char* path, int maxBytes);

// Whether rawDevice + " " occurs in the mounts file (a mounted drive is not used for writing).
// Throws "Cannot open " + path when the mounts file cannot be opened.
bool isMounted(const char* rawDevice);
