// The kinds of medium a simulated drive can hold, with what each kind reports to the tools.
// No untrusted input beyond the type name looked up; unknown names give null.
#pragma once

#include <string>

namespace sim {

struct MediumKind {
    const char* name;           // type name used in the state and by the control command
    int profile;                // MMC profile number
    const char* profileName;    // profile text as the CD writing tool prints it
    long capacity;              // default capacity in 2048-byte blocks
    bool dvd;                   // a DVD medium (growisofs and dvd+rw-mediainfo handle it)
    bool erasable;              // can be blanked
    bool overwritable;          // random-writable (DVD+RW, DVD-RAM): sessions grow in place
    int mediaInfoCode;          // the "Mounted Media:" code of dvd+rw-mediainfo
    const char* mediaInfoName;  // its name there
    int cdSpeedUnit;            // bytes per second at 1x
};

// Null when the name is not a known type.
const MediumKind* findMedium(const std::string& name);
// Every known type name, separated by blanks (for messages).
std::string mediumNames();

}  // namespace sim
