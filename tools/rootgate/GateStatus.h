// The exit statuses of the root gate, which the server takes as the result of a request.
#pragma once

#include "tools/setuid/Identity.h"

constexpr int gateOk = 0;                           // the command did what it was asked
constexpr int gateRefused = 1;                      // an argument was refused or the step failed
constexpr int gateUsage = 2;                        // unknown command or wrong number of arguments
constexpr int gatePrivilege = privilegeKeptStatus;  // the privilege could not be given up
