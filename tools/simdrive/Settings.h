// The simulation-wide settings: where the state directory is, how fast writing goes and how long
// a simulated second of waiting lasts. Read from the file "settings" in the state directory, with
// environment variables taking precedence.
// Untrusted input: the settings file and the environment; bad values fall back to the defaults.
#pragma once

#include <string>

// The state directory of an installed package (packaging/Install.cmake), empty otherwise.
#ifndef SIMDRIVE_INSTALLED_STATE
#define SIMDRIVE_INSTALLED_STATE ""
#endif

namespace sim {

struct Settings {
    // The state directory: $SIMDRIVE_STATE, else the installed place (a packaged build names
    // it), else /tmp/simdrive-<uid>.
    std::string stateDir;
    // Writing speed as a multiple of 1x (CD 153600 B/s, DVD 1385000 B/s); 0 = as fast as possible.
    double rate = 0;
    // Real seconds per simulated second of fixed waits (grace time, fixation, blanking, OPC).
    double tick = 0.05;
    // Real seconds the operator needs after an eject before acting (see Drive::operatorActs).
    double operatorDelay = 1.0;
    // The real image builder behind the mkisofs shim and the one growisofs runs by default.
    std::string genisoimage = "/usr/bin/genisoimage";

    static const Settings& get();
    // Run as root on a state directory that belongs to another user (the server's, in an
    // installed package): becomes that user, so that the files made stay usable by the server.
    // False when the switch failed.
    static bool becomeStateOwner();
    // Writes rate and tick to the settings file (used by the control command).
    static bool store(double rate, double tick);
};

}  // namespace sim
