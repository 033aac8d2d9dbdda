// The connection class that adds DVD writing: the test that a requested DVD medium can be
// written at all, DVD blanking and the DVD write (growisofs, dvd+rw-format; the medium type
// comes from dvd+rw-mediainfo in the medium inspection). The write runs are GrowisofsRun's
// (jobs/GrowisofsRun.h); the blanking is in jobs/DvdWriting.cpp.
#pragma once

#include "foundation/String.h"
#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket, ServerContext& context = ServerContext::standard());
    ~DVDplusRW() override;

    // Returns when media of type name can be written: DVDSupport is on and some writer writes
    // that type. Throws name + " support disabled!" or "No " + name + " writer available!".
    void requireFeature(const char* name) override;
    // 1 when the medium in the calling thread's writer is acceptable for the job; otherwise it
    // is ejected with the reason and 0 returned (jobs/MediumChecks.cpp).
    int isMediumOK() override;
    // Reads the table of contents of the disc in the calling thread's writer: its blank state,
    // the last track start and the burn-free flag (jobs/MediumChecks.cpp).
    void readTOC() override;
    // DVD-RW and DVD+RW media are blanked here; every other medium as a CD (blankCD).
    void run_cdrecordBlank(const char* mode) override;
    // The CD blanking of the calling thread's writer (CdBlanking, jobs/Blank.h).
    void blankCD(const char* mode);
    // Writes the current copy of a copy job (source kind 0) to the DVD in the calling thread's
    // writer: a GrowisofsRun from the drive of copySourceSlot.
    void burnDVD(int sourceKind) override;

    // Copy job (source kind 0): the writer slot of the drive that holds the master disc.
    int copySourceSlot = -1;
    // Whether the disc must be reloaded before a verification; off once growisofs has reloaded
    // the tray itself.
    bool reloadMedium = true;
};

// The reading of dvd+rw-mediainfo's output: the medium type and whether the disc is blank. Each
// line is tested against the first matching rule: "non-DVD media mounted" (a CD), "Mounted
// Media:" (the type by its marker), "Disc status:" and the first "Track State:" line (blank).
class DvdMediaInfo {
public:
    // type is the medium type before the run; a line without a known marker leaves it.
    explicit DvdMediaInfo(const char* type) : type(type) {}
    void handleLine(const char* line);
    const String& getType() const { return type; }
    bool isBlank() const { return blank; }

private:
    String type;
    bool blank = false;
    int trackStates = 0;  // "Track State:" lines seen
};

// The DVD types at least one writer can write, in writer order and within a writer in the order
// DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, each once, separated by ", ".
String getSupportedMedia();
