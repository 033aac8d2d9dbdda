// What every simulated tool does first: find the drive a device name means, record the run, let
// the operator act, and fire the faults queued for the start of a run. Also the one way tools
// change a drive's saved state (under the drive's lock, on a fresh copy).
// Untrusted input: the device name from the command line (only matched against known drives).
#pragma once

#include <functional>
#include <string>

#include "DriveState.h"

namespace sim {

struct Run {
    int index = -1;       // -1 when the device names no simulated drive
    bool noOpen = false;  // an injected fault: the device cannot be opened
    Drive drive;
};

// operatorMayAct is false for a run that only loads the tray (see Drive::operatorActs).
Run beginRun(const std::string& device, const std::string& tool, int argc, char** argv,
             bool operatorMayAct = true);

// Applies the change to the saved state and copies the result into d.
void updateDrive(Drive& d, const std::function<void(Drive&)>& change);

}  // namespace sim
