// The simulated CD writing tool (cdrecord-dummy): its options and the pieces shared between the
// query commands (Cdrecord.cpp) and the writing and blanking commands (CdrecordWrite.cpp).
// Untrusted input: the command line; unknown options are refused with the real tool's message.
#pragma once

#include <string>
#include <vector>

#include "DriveState.h"

namespace sim {

struct CdrTrack {
    std::string path;  // "-" = standard input
    bool audio = false;
    long long tsize = -1;   // bytes announced with tsize=
    long long padsize = 0;  // bytes of padding asked with padsize=
    bool pad = false;
    bool isosize = false;
};

struct CdrOptions {
    std::string dev;
    bool version = false, help = false, scanbus = false, devices = false;
    bool inq = false, prcap = false, atip = false, toc = false, msinfo = false;
    bool eject = false, load = false, checkdrive = false;
    int verbose = 0;      // -v
    int scsiVerbose = 0;  // -V
    std::string blank;
    bool multi = false, dummy = false, overburn = false, waiti = false;
    bool text = false, useinfo = false, nofix = false, force = false, swab = false;
    std::string mode = "TAO";  // TAO, SAO, RAW/RAW96R
    bool modeGiven = false;
    int speed = -1;
    int gracetime = 4;
    std::string driveropts;
    long long fifoSize = 4 << 20;
    std::vector<CdrTrack> tracks;
};

int cdrecordMain(int argc, char** argv);

// Writing part (CdrecordWrite.cpp); both return the exit status.
int cdrecordBlank(const CdrOptions& o, Drive& d);
int cdrecordWrite(const CdrOptions& o, Drive& d);

// Shared output pieces (Cdrecord.cpp).
void cdrPrintAtip(const Drive& d);
void cdrPrintDriverLines(const Drive& d);
// Loads the tray (the operator may feed a medium), checks for the medium and fires query faults.
// Returns false, having printed the real tool's complaint, when no medium can be used.
bool cdrNeedMedium(const CdrOptions& o, Drive& d);
int cdrSpeedFor(const CdrOptions& o, const Drive& d);

}  // namespace sim
