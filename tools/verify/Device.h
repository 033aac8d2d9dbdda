// The disc the verify program reads: a CD/DVD drive's block device, or (only when the program
// is not set-user-id) a plain file holding a disc's bytes from sector 0. The simulated-drive
// variant maps a simulated drive's device name to its disc file first.
#pragma once

#include <string>

#include "tools/disc/SectorFile.h"

namespace verify {

class Device : public disc::SectorFile {
public:
    // Opens path with the caller's rights (the borrowed privilege only for a CD-ROM driver's
    // block device the caller cannot open) and checks what it is: a block device must answer
    // as a CD-ROM drive. On failure returns false with the reason in error; noMedium tells that
    // the drive has no disc.
    bool open(const char* path, std::string& error, bool& noMedium);

    // Asks the drive to read at most at this speed (a multiple of 1x); ignored for files.
    void selectSpeed(int speed) const;
    // The start of the last session as the drive reports it; -1 when it cannot tell.
    long lastSessionStart() const;
    // True when the disc is a plain file.
    bool isFile() const { return plainFile; }
    // The name shown in messages.
    const std::string& name() const { return shownName; }

private:
    bool plainFile = false;
    long simulatedLastSession = -1;  // from a simulated drive's state
    std::string shownName;
};

}  // namespace verify
