// The "readImage" job: a drive is reserved, its disc's table of contents read, and readcd reads
// the whole disc (up to the lead-out) into a new "iso" track of the connection's session, with
// the progress readcd reports on its error output.
#pragma once

#include "config/ConfigSnapshot.h"

class JobChannel;
class Server;
class WriterQueues;

class ReadJob {
public:
    // connection and client (not owned) must outlive the job; the connection holds a session.
    // The job reads settings, those the command took at its start.
    ReadJob(Server& connection, JobChannel& client, ConfigSnapshotPtr settings);
    // Replies "OK readcd success"; throws "readcd failed", "readcd timeout", the session's
    // storage errors and the wait and medium errors, the drive freed first.
    void run();

private:
    void enterQueues(WriterQueues& queues, int entry);
    void readReservedDrive(int slotIndex);
    // The lead-out address of the disc in the drive of slotIndex from "cdrecord -toc" (the end
    // of its last track), -1 unknown.
    int leadOut(int slotIndex);
    void readWholeDisc(int slotIndex);

    Server& connection;
    JobChannel& client;
    const ConfigSnapshotPtr settings;
};
