// What is in a writer: whether there is a disc, whether it is blank, where its last session
// starts, who wrote it (the owner key in the preparer field), and whether the client accepts it;
// and the wait for an acceptable medium after the writer was reserved. One object works on one
// writer slot, named when it is made, and its medium record; the job that holds the slot makes
// it with its channel to the client and the settings it took at its start.
#pragma once

#include "config/ConfigSnapshot.h"
#include "jobs/WriterTray.h"
#include "protocol/JobAcceptance.h"

class JobChannel;
class Server;
struct WriterSlot;
struct WriterRecord;

class MediumChecks {
public:
    // The calling thread holds the writer of slotIndex. What the job accepts (the options the
    // client may change while it waits) comes from the channel's acceptance, or from the
    // connection's options when the job set none; connection gives the tool output copies and
    // the offline state; client hears the lines; settings are the job's. connection and client
    // (not owned) must outlive the object.
    MediumChecks(Server& connection, JobChannel& client, int slotIndex, ConfigSnapshotPtr settings);

    // 1 when no usable disc is in the writer (after up to 20 queries), 0 when one is; with
    // openTray an empty writer with a closed tray is opened for the user.
    int noDisc(bool openTray);
    // Fill the slot's medium record from cdrecord "-atip" / "-msinfo" (the latter throws
    // "invalid session offset" and sends "HINT msinfo <start KB> <next KB>").
    void readATIP();
    void msinfo();
    // The table of contents: the last session's start, the blank state of a CD (throws "cannot
    // read the table of contents" when the run proves neither), the writer's burn-free flag.
    void readTOC();
    // The preparer field of the last session's ISO header, through the verify program.
    void readISOHeader();
    // The DVD medium type and blank state from dvd+rw-mediainfo; throws
    // "run_DVDplusRW_mediainfo timeout".
    void run_DVDplusRW_mediainfo();
    // 1 when the medium in the writer is acceptable for the job by the client's options and the
    // write protection, otherwise 0 (the medium is ejected and the client told why by a coded
    // line). A CD-RW request accepts CD-R media from then on: for the rest of the connection, in
    // a job on several writers for this writer's copies.
    int isMediumOK();
    // Sends the waiting notice, then returns when an acceptable medium is in the writer; throws
    // "reservation cancelled" or "reservation timeout" (the tray is closed first). With the
    // client's "burn offline" option the job's "OK burning offline" is sent here and the
    // connection goes offline.
    void waitForMedium();

    MediumChecks(const MediumChecks&) = delete;
    MediumChecks& operator=(const MediumChecks&) = delete;

private:
    const WriterRecord& writer() const;
    void sendWaitingNotice(int minutes);
    // Ejects a disc that is not acceptable and tells the client why; returns 0 for isMediumOK.
    int refuse(int code, const char* text, int logLevel);

    Server& connection;
    JobChannel& client;
    const int slotIndex;
    WriterSlot& slot;
    const ConfigSnapshotPtr settings;
    WriterTray tray;
    JobAcceptance connectionWide;  // the connection's options, for a job that set no acceptance
    JobAcceptance& acceptance;
};
