// The disc of a simulated drive as a program that reads discs back finds it: "/dev/srN" and
// "/dev/scdN" name drive N of the state directory ($SIMDRIVE_STATE when it is an absolute path,
// else /tmp/simdrive-<uid>), whose file drives/N/state tells whether a disc can be read and where
// its last session starts, and whose file drives/N/disc holds the disc's bytes from sector 0.
// A small library of its own, apart from the simulated writers, for the verify program's
// simulated-drive variant.
#pragma once

#include <string>

namespace sim {

// What a reader finds in a simulated drive.
struct SimulatedDisc {
    bool medium = false;         // a medium is in the drive
    bool trayOpen = false;       // the tray is open: nothing can be read
    long lastSessionStart = -1;  // first data track of the highest session; -1 when none
    std::string discFile;        // the disc's bytes from sector 0
};

// The simulated drive a device path names: N of "/dev/srN" or "/dev/scdN" (one or two digits);
// -1 for any other path.
int simulatedDriveNumber(const std::string& path);

// Reads the state file of simulated drive number drive with the caller's rights ("tray",
// "medium" and "track START LENGTH data|audio SESSION" lines; other lines and lines that do not
// parse are skipped) into disc. False when there is no such drive.
bool readSimulatedDisc(int drive, SimulatedDisc& disc);

}  // namespace sim
