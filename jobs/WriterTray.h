// The tray and bus runs of one writer, named by its slot index: every job that writes, copies,
// reads or blanks a disc uses them, and so does the medium inspection.
#pragma once

#include <utility>

#include "config/ConfigSnapshot.h"

class Server;

// Closes the tray of the calling thread's writer (with connection's settings), for an
// answer during a wait that changes what the medium checks accept; the result is ignored. Throws
// "Internal error: Has no writer" when the thread holds none. The answer code reaches it through
// the connection's job hooks.
void loadAnsweringWriter(Server& connection);

class WriterTray {
public:
    // The writer of slotIndex in the job's settings (its device, the root gate's path).
    WriterTray(int slotIndex, ConfigSnapshotPtr settings)
        : slotIndex(slotIndex), settings(std::move(settings)) {}

    // Opens the tray unless it is open and empty already; throws "Cannot open tray" with a help
    // link.
    void ejectMedium();
    // Opens the tray; the result is ignored.
    void ejectNow();
    // Closes the tray; the result is ignored.
    void loadMedium();
    // The root gate's SCSI reset for a writer on scd0, then up to 30 queries until the device
    // answers again. Nothing for other devices.
    void resetScsi();

private:
    // One small cdrecord query on the writer; its errors are the caller's.
    int runCdrecord(const char* argument);

    int slotIndex;
    ConfigSnapshotPtr settings;
};
