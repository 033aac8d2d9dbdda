// The blanking of a rewritable disc: the "blank" job (BlankJob; runBlankJob in jobs/Jobs.h
// forwards to it), the choice between the CD and the DVD blanking (run_cdrecordBlank), the CD
// blanking run (CdBlanking) and the DVD one (DvdBlanking, jobs/DvdBlanking.cpp). cdrecord says
// nothing while it blanks, so the client's progress comes from an estimate of the blanking time;
// the two computations of that estimate are here so they can be checked without a drive.
#pragma once

#include <string>

#include "config/ConfigSnapshot.h"

class Cdrecord;
class JobChannel;
class Server;
struct ConnectionOptions;
struct WriterSlot;

// The "blank" job: wait for and reserve a writer, wait for its disc, blank it in the mode the
// command line names (blankModeOf), read the table of contents again and free the writer;
// replies "OK cdrecord success".
class BlankJob {
public:
    // connection and client (not owned) must outlive the job; it reads settings, those the
    // command took at its start.
    BlankJob(Server& connection, JobChannel& client, const char* commandLine,
             ConfigSnapshotPtr settings);
    void run();

private:
    void blankReservedWriter(int slotIndex);

    Server& connection;
    JobChannel& client;
    const ConfigSnapshotPtr settings;
    const char* mode;  // "all", "fast", "session" or "help"
};

// Blanks the rewritable disc in the writer of slotIndex (held by the calling thread) in mode
// ("all", "fast", "session"): with growisofs when the client asked for a DVD-RW or DVD+RW
// (DvdBlanking), otherwise with cdrecord (CdBlanking), at the connection's speed, with the
// tool's output copied to the connection's next output file.
void run_cdrecordBlank(Server& connection, JobChannel& client, int slotIndex,
                       const ConfigSnapshotPtr& settings, const char* mode);

// One CD blanking run with cdrecord blank=<mode> on the writer of slotIndex, its estimated
// progress to the client and the slot. Throws the first failed command's text, "unknown
// cdrecord error: ...", "cdrecord timeout".
class CdBlanking {
public:
    // speed: the connection's speed (below 1: `defaultSpeed`); outputFile gets cdrecord's output;
    // settings: those the job took at its start.
    CdBlanking(JobChannel& client, int slotIndex, const char* mode, int speed,
               std::string outputFile, ConfigSnapshotPtr settings);
    void run();

private:
    // A second without output: the estimated progress, unless the drive has hung.
    void showEstimate(Cdrecord& cdrecord, long long started, long long lastLine);

    JobChannel& client;
    int slotIndex;
    WriterSlot& slot;
    const char* mode;
    int speed;
    std::string outputFile;
    ConfigSnapshotPtr settings;
};

// One DVD blanking run on the writer of slotIndex: growisofs over an empty image in a fresh
// private directory below the spool (removed again afterwards), or its whole-disc form for mode
// "all", with its progress to the client and the slot. Throws "growisofs failed" (with the
// status and the last line when the tool did not end by itself), "growisofs timeout".
class DvdBlanking {
public:
    // options: the client's (speed, laser off); outputFile gets growisofs' output; settings:
    // those the job took at its start.
    DvdBlanking(JobChannel& client, int slotIndex, const char* mode,
                const ConnectionOptions& options, std::string outputFile,
                ConfigSnapshotPtr settings);
    void run();

private:
    JobChannel& client;
    int slotIndex;
    WriterSlot& slot;
    const char* mode;
    const ConnectionOptions& options;
    std::string outputFile;
    ConfigSnapshotPtr settings;
};

// Seconds a blanking in mode takes, with a margin: 240 / speed + 9 for a fast blank; for the
// other modes totalBlocks / 75 / speed + 9 when the medium's size is known (totalBlocks > 0),
// else 4800; then times 12 / 10. A speed below 1 counts as 1.
int blankEstimateSeconds(const char* mode, int writeSpeed, int totalBlocks);

// Seconds a blanking may go without a line from cdrecord before the drive counts as hung:
// twice the estimate and ten minutes more, so a slow drive is never cut short.
long long blankSilenceLimitSeconds(int estimateSeconds);

// Percent shown after elapsedSeconds of an estimated blanking: elapsed * 100 / estimate, held
// at 99 once it reaches 100 (only the tool's end makes it 100).
double blankPercent(long long elapsedSeconds, int estimateSeconds);
