// The environment checks of the reload: the identity the server runs as, its directories and
// their permissions, the preparation of drive devices through the root gate and the check of
// the writers' raw devices. They are Config members (Config::prepareDevice, checkIdentity,
// checkDirectoryExists, checkDirectoryPermissions, checkRawDevices; see Config.h); the file
// checks are in FileAccess.h. This header has the help texts they build.
#pragma once

#include "foundation/String.h"

// The help of a directory check that failed for key ("logDir", "projectsDir", "spoolDir"):
// change the setting, or give the directory to the user (a command box "[chown ...]").
String directoryHelp(const char* key, const char* user, const char* path);

// The help of a raw device that the server's user cannot read and write.
String rawDeviceHelp(const char* user, const char* path);
