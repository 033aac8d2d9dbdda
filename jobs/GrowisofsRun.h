// The DVD write of one copy on one writer: dvd+rw-format when the disc needs it, then growisofs
// with its line rules, the capacity line, the closing time-out and the retries when the writer
// cannot be opened. Used by the burn job (source: the session's directory or image file) and
// by the copy job (source: the disc in another drive).
#pragma once

#include <ctime>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Process;
class Server;
struct ConnectionOptions;
struct WriterSlot;

class GrowisofsRun {
public:
    // Where the data comes from: the disc in the copy job's source drive, the session's
    // directory (an image built on the way) or the session's image file.
    enum Source { fromDisc = 0, fromDirectory = 1, fromImageFile = 2 };

    // The run writes on the writer of slotIndex, which the calling thread holds; settings are
    // the job's; copySourceSlot is the slot of the source drive of a copy (fromDisc), otherwise
    // unused; jobStart is when the job began (the image built on the way; 0: now).
    GrowisofsRun(Server& connection, JobChannel& channel, int slotIndex,
                 const ConnectionOptions& options, ConfigSnapshotPtr settings,
                 int copySourceSlot = -1, time_t jobStart = 0);

    // Formats a rewritable DVD first when asked or when it is blank, then runs growisofs, again
    // when it could not open the writer (three runs at most).
    void write(int source);
    // One growisofs run. Throws "unable to open " + device, growisofs' fatal line,
    // "growisofs [" + error + "]", "growisofs failed", "growisofs timeout".
    void runOnce(int source);
    // dvd+rw-format ("-force" with force). A non-zero result is only logged; throws
    // "run_DVDplusRW_format timeout".
    void format(bool force);
    // growisofs reloaded the tray itself: a verification need not.
    bool reloadedTray() const { return trayReloaded; }

    // For tests: the silence after which a DVD tool counts as hung, and the one that applies
    // while growisofs closes the disc (defaults 120 and 300 seconds).
    static void setToolTimeouts(int readSeconds, int closingSeconds);
    static int readTimeoutSeconds();
    // The next line of run, or null at its end; sets timedOut (and returns null) when the child
    // was silent for timeoutSeconds. Other read errors pass on.
    static const char* nextLine(Process& run, int timeoutSeconds, bool& timedOut);
    // growisofs runs the ISO builder named in the environment (MKISOFS, GENISOIMAGE) and refuses
    // to run under sudo's variable: sets the process environment once for every run, the
    // builder being the mkisofs of settings.
    static void prepareBuilderEnvironment(const ConfigSnapshot& settings);

    GrowisofsRun(const GrowisofsRun&) = delete;
    GrowisofsRun& operator=(const GrowisofsRun&) = delete;

private:
    Server& connection;
    JobChannel& channel;
    const int slotIndex;
    const time_t jobStart;
    WriterSlot& slot;
    const ConnectionOptions& options;
    const ConfigSnapshotPtr settings;
    const int copySourceSlot;
    bool trayReloaded = false;
};
