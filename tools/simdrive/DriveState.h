// The state of the simulated drives, kept as plain files in the state directory:
//   drives/<N>/state    drive identity, tray, medium, tracks and sessions, operator setting
//   drives/<N>/disc     the disc's bytes from sector 0 (2048-byte sectors): the raw device
//   drives/<N>/audio/   audio tracks as written (CD-DA bytes, one file per track)
//   drives/<N>/faults   queued faults, one a line, each consumed when it fires
//   drives/<N>/runs     one line per run of a tool on the drive (its arguments, tab-separated)
//   runs                every run of every tool, with the drive index or "-" in front
// Untrusted input: the state files (written by the tools and the control command; lines that do
// not parse are skipped) and device names given on command lines (never used as paths unless
// they name an existing drive's disc file).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Media.h"

namespace sim {

struct Track {
    long start = 0;         // first block (LBA)
    long length = 0;        // blocks
    bool audio = false;     // CD-DA track: its bytes live in the audio file, 2352 per block
    int session = 1;        // session number from 1
    std::string audioFile;  // file name inside the drive's audio folder
};

struct Drive {
    int index = 0;                      // drive number N: /dev/srN, /dev/scdN and drives/N
    std::string dir;                    // drives/N
    std::string address;                // "b,t,l" as the CD writing tool's dev= takes it
    std::string vendor;                 // inquiry vendor (8 characters shown)
    std::string product;                // inquiry product (16 characters shown)
    std::string revision;               // inquiry revision (4 characters shown)
    std::map<std::string, int> writes;  // media it can write, with its highest speed for each
    bool trayOpen = false;
    std::string medium;      // medium type name, "" when the tray is empty
    long capacity = 0;       // capacity of the medium in blocks
    bool finalized = false;  // the disc was closed: nothing can be appended
    bool formatted = false;  // a rewritable DVD that has been formatted
    std::vector<Track> tracks;
    // What the operator does after an eject: "" nothing, "keep" closes the tray on the same disc,
    // a medium type swaps the disc for a fresh one of that type.
    std::string operatorMedium;
    // When an eject opened the tray (wall-clock seconds), 0 when it was not opened by an eject.
    double ejectedAt = 0;

    bool hasMedium() const { return !medium.empty(); }
    const MediumKind* kind() const { return findMedium(medium); }
    bool isBlank() const { return tracks.empty(); }
    bool isDvdDrive() const;
    // Sessions are written over one growing volume from block 0 (DVD+RW, DVD-RAM, and a DVD-RW
    // formatted for restricted overwrite) instead of one after another.
    bool growsInPlace() const;
    bool canWrite(const std::string& type) const { return writes.count(type) > 0; }
    int maxSpeed(const std::string& type) const;
    int sessionCount() const;
    long lastSessionStart() const;  // start of the last session's first track, 0 when blank
    long usedEnd() const;           // first block after the last track
    long nextWritable() const;      // next writable address, -1 when the disc is closed
    long freeBlocks() const;        // capacity minus the next writable address
    std::string discPath() const { return dir + "/disc"; }
    std::string rawDevice() const { return "/dev/sr" + std::to_string(index); }
    // Puts a fresh blank medium of the given type into the drive (tray closed).
    void insertFresh(const MediumKind& k, long blocks);
    // Empties the disc (bytes and tracks); the medium stays.
    void wipe();
    // Eject: the tray opens; the disc stays in it until someone takes it out.
    void openTray();
    // The tray closes on what is in it (a reload: eject then load gives back the same disc).
    void closeTray();
    // At the start of a run other than a load: an operator who saw the tray opened by an eject
    // a moment ago (the operator-delay setting, a second by default) takes the disc out and closes
    // the tray with a fresh medium (or, with "keep", on the same disc), so unattended jobs go on.
    // Like a person, the operator needs a moment: an eject followed at once by a load (the server
    // reloading the disc before it verifies) or by a second eject at the end of a job leaves the
    // written disc in the open tray until the next job. True when the operator acted.
    bool operatorActs();
};

namespace state {

// Creates the default drives when the state directory has none yet.
void ensureInitialised();
// Replaces every drive by the default set (one CD writer, one DVD writer).
void resetToDefaults();
std::vector<int> driveIndexes();
bool load(int index, Drive* drive);
bool save(const Drive& drive);
// Adds a new drive with the next free index; returns it.
int addDrive(const std::string& address, const std::string& vendor, const std::string& product,
             const std::string& revision, const std::string& writes);
// Finds the drive that a device name means: "b,t,l" (optionally with a transport prefix such as
// "ATA:"), /dev/srN, /dev/scdN, /dev/sgN, /dev/cdrom (drive 0), a bare index, or the path of a
// drive's disc file. -1 when none matches.
int resolve(const std::string& device);

// Appends a run record for the drive (-1 for runs that name no drive).
void recordRun(int index, int argc, char** argv);

// Serialises changes of one drive's state between concurrent tools.
class DriveLock {
public:
    explicit DriveLock(int index);
    ~DriveLock();
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;

private:
    int fd = -1;
};

}  // namespace state
}  // namespace sim
