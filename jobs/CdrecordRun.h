// The cdrecord write of one copy on one writer: its argument list (from the client's options,
// the configuration and what the session holds), the image builder that feeds it when the image
// is made on the fly, its event loop (capacity, progress, FIFO, fixation estimate, SCSI reset)
// and the retries (power calibration error, "restartWithoutMulti").
#pragma once

#include <ctime>

#include "config/ConfigSnapshot.h"
#include "jobs/ToolEvidence.h"

class Cdrecord;
class JobChannel;
class Process;
class Server;
struct ConnectionOptions;
struct WriterSlot;

class CdrecordRun {
public:
    // The run writes on the writer of slotIndex, which the calling thread holds; the connection
    // gives the session and the image builder, the channel hears the stages, settings are the
    // job's, and so is jobStart (when it began, for the image built on the fly; 0: now).
    CdrecordRun(Server& connection, JobChannel& channel, int slotIndex,
                const ConnectionOptions& options, ConfigSnapshotPtr settings, time_t jobStart = 0);

    // Writes the copy; after a power calibration error the tray is cycled and the run repeated
    // (three runs at most), after "restartWithoutMulti" it is repeated once with closeCD set.
    // closeCD belongs to the calling worker: the retry changes it for that worker's copies only.
    void write(bool& closeCD);
    // One cdrecord run ("-multi" unless closeCD). Throws cdrecord's first failure text or
    // "unknown cdrecord error: ..." when the run proved no written track.
    void runOnce(bool closeCD);

    CdrecordRun(const CdrecordRun&) = delete;
    CdrecordRun& operator=(const CdrecordRun&) = delete;

private:
    // What a run showed besides its result: whether a track was written whole or the disc was
    // fixated, and its last lines that are no progress.
    struct Evidence {
        bool trackWritten = false;
        ToolTail tail;
    };
    void addArguments(Cdrecord& cdrecord, bool closeCD, bool& onTheFly);
    int eventLoop(Cdrecord& cdrecord, Process* mkisofs, Evidence& evidence);
    void followLine(Cdrecord& cdrecord, const char* line);
    void fixationTick(Cdrecord& cdrecord, int& ticks);

    Server& connection;
    JobChannel& channel;
    const int slotIndex;
    const time_t jobStart;
    WriterSlot& slot;
    const ConnectionOptions& options;
    const ConfigSnapshotPtr settings;
};
