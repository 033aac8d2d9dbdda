// The argument lists of growisofs: the DVD write (start anew or add a session, the target for a
// session directory, an image file or a disc in another drive, the force option, a simulated
// write, overburning, the speed and DVD-Video) and the DVD blanking. Built from plain inputs so
// that every rule can be tested without a drive.
// Untrusted input: none interpreted; the paths (the session's, the devices') are joined into
// single arguments verbatim. The only file system access is the test for a DVD-Video tree.
#pragma once

#include <string>
#include <vector>

struct GrowisofsInputs {
    // What is written: 0 the disc in another drive, 1 the session directory (growisofs runs
    // mkisofs on it), 2 the session's image file.
    int sourceKind = 1;
    std::string rawDevice;         // the writer's raw device
    std::string sessionPath;       // the session directory or image file
    std::string sourceRawDevice;   // kind 0: the source drive's raw device
    bool blankTOC = false;         // option blankTOC: start the disc anew
    bool format = false;           // option format
    int blankState = -1;           // medium record: 1 blank, 0 not, -1 unknown
    std::string mediumType;        // medium record's type ("DVD+R_DL", ...)
    bool laserOff = false;         // option laserOff
    bool laserSetting = true;      // setting laser
    bool overburnSupport = false;  // setting overburnSupport
    int speed = 0;                 // option speed; 0 leaves the drive's choice
    bool dvdVideo = false;         // option dvdVideo
    bool videoTsPresent = false;   // the session directory holds VIDEO_TS (or video_ts)
};

// The arguments after the program path, in their fixed order.
std::vector<std::string> buildGrowisofsArgs(const GrowisofsInputs& in);

// Whether directory contains a directory named "VIDEO_TS" or "video_ts".
bool hasVideoTsDirectory(const std::string& directory);

// The arguments of a DVD blanking run: mode "all" overwrites the disc with zeros; any other
// mode writes an empty image of emptyDirectory (trailing "/" removed). Then the force option,
// "-dry-run" (laser off by option or setting) and the speed when above 0.
std::vector<std::string> buildGrowisofsBlankArgs(const std::string& mode,
                                                 const std::string& rawDevice,
                                                 const std::string& emptyDirectory, bool laserOff,
                                                 bool laserSetting, int speed);
