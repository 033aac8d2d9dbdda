// The ISO image builder: mkisofs run on the session's files for one job. It starts mkisofs for
// whoever reads the image (the "createImage" stream, cdrecord on the fly, growisofs, which takes
// the same arguments) and makes the image file of a CD writer, or only learns the image size
// when images are made on the fly. Also what its users share: the image root of the session and
// the reading of mkisofs' progress lines. Untrusted input: mkisofs' output lines (only scanned
// for numbers).
#pragma once

#include <ctime>
#include <string>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Process;
class Server;
struct MkisofsInputs;
struct WriterSlot;

// The mkisofs image of the session leaves it in sectors of this size.
constexpr int isoSectorSize = 2048;
// Seconds mkisofs may stay silent before it counts as hung.
constexpr int mkisofsTimeoutSeconds = 120;

// The data directory of the session: its first track. Throws "empty session".
std::string imageRootOf(Server& connection);

// A progress line of mkisofs (" 12.34% done, estimate finish ..."): a number with a fraction
// at its start, which value gets.
bool mkisofsProgressPercent(const char* line, double& value);

// One output line of mkisofs making a writer's image: passed on as "MKISOFS"; "Total extents
// scheduled to be written = N" gives the image size in extents; a line that starts with a
// number (leading blanks allowed, no sign) followed by " extents written" gives the KB written
// (number * 2); a number followed by a blank gives "HINT KByte <number * 2>", one followed by a
// fraction the "percentDone" line and the slot's percent done.
void followMkisofsLine(const char* line, WriterSlot& slot, JobChannel& channel);

class ImageBuilder {
public:
    // The slot index of a job that holds no writer ("createImage").
    static constexpr int noWriter = -1;

    // The image of the connection's session for a job that reads settings (its snapshot) and
    // holds the writer of slotIndex (its medium decides the multi-session options and the image
    // file), or noWriter. The connection gives the session, the client's options (a volume ID
    // made up here stays the connection's), the user, the disc label and the output copies; it
    // and channel (not owned; the "MKISOFS" and progress lines) must outlive the builder.
    // jobStart is when the job began (the image's publisher text), 0: now.
    ImageBuilder(Server& connection, JobChannel& channel, ConfigSnapshotPtr settings,
                 int slotIndex = noWriter, time_t jobStart = 0);

    // Adds the whole mkisofs argument list to process (built on the mkisofs path, or the DVD
    // tool's), sets its output copy, logs and starts it in the image root. Without a writer the
    // image goes to standard output, progress to standard error. Throws "empty session", the
    // msinfo failures of a CD whose sessions are not known yet, setting lookup errors.
    void startMkisofs(Process& process);
    // mkisofs for the CD writer's job: the writer's image file, or with imageOnTheFly only its
    // size; fills the slot's image size, extents written and percent done. Throws "Internal
    // error: Has no writer" without a writer, "mkisofs timeout", "can't make CD-image".
    void run_mkisofs();

    ImageBuilder(const ImageBuilder&) = delete;
    ImageBuilder& operator=(const ImageBuilder&) = delete;

private:
    // The writer's medium and image file, multi-session numbers read first where still unknown.
    void addWriterInputs(MkisofsInputs& in);
    // The client's options and the texts of the label.
    void addOptionInputs(MkisofsInputs& in);

    Server& connection;
    JobChannel& channel;
    const ConfigSnapshotPtr settings;
    const int slotIndex;
    const time_t jobStart;
};
