// The argument list of one cdrecord write and the small computations of the write's event loop
// (capacity line, fixation progress), built from plain inputs so that they can be tested without
// a drive. Untrusted input: none interpreted; track file names and the image path are added
// verbatim as single arguments.
#pragma once

#include <string>
#include <vector>

struct CdrecordInputs {
    enum Source { audio, image, dataOnTheFly, dataImageFile };

    std::string cdrecordArgs;         // setting cdrecordArgs: extra words
    bool overburn = false;            // option overburn
    std::string overburnSupportArgs;  // setting overburnSupportArgs
    bool dao = false;                 // option dao
    bool wantsTAO = false;            // setting cdrecordWantsTAO
    bool useBurnFree = false;         // setting useBurnFree
    bool writerBurnFree = false;      // the writer reports burn-free support
    bool laserOffOption = false;      // option laserOff
    bool laserSetting = true;         // setting laser
    bool gracetimeChanged = false;    // the gracetime setting differs from its default
    int gracetime = 0;
    bool closeCD = false;  // option closeCD: no "-multi"
    int speed = 1;         // connection speed, or defaultSpeed when below 1
    Source source = dataOnTheFly;
    std::vector<std::string> tracks;  // audio: every track file in order
    bool cdText = false;              // audio: a CD-TEXT file is present
    std::string imagePath;            // image: the session's image; data file: the writer's image
    int imageSize = 0;                // data on the fly: extents mkisofs reported
};

struct CdrecordCommand {
    std::vector<std::string> args;  // after "dev=<device>"
    bool overburnAllowed = false;   // tell the parser that "may not fit" is no error
};

CdrecordCommand buildCdrecordCommand(const CdrecordInputs& in);

// Images below this many sectors are padded to it when written on the fly.
constexpr int minimumOnTheFlySectors = 512;

// The three numbers of the "HINT capacity" line in KB: total, free, and the free blocks minus
// the lead-in and lead-out of this session (11250 blocks on a blank medium, else 6750; never
// below 0), each times sectorSize / 512 / 2.
struct CapacityKB {
    long long total, free, usable;
};
CapacityKB capacityKB(int totalBlocks, int freeBlocks, int remainingBlocks, bool blank,
                      int sectorSize);

// Percent of the fixation after ticks one-second waits: ticks * 100 / estimate (240 when the
// estimate is below 1), at most 100.
int fixationPercent(int ticks, int estimatedSeconds);
// One-second waits of a fixation after which the write counts as hung.
constexpr int maxFixationTicks = 600;

// Where the two sectors of the test read before a verification go: a directory of the server's
// own below the spool directory (created with mode 0700; refused when it is a link or not the
// server's), never a predictable name in a directory every user may write. Returns the file
// name spoolDir/.readcd/CD-<writerIndex>-S0, or "" when the directory cannot be made safe.
std::string readcdTestFile(const std::string& spoolDir, int writerIndex);
