// The one drive a job waits for, holds and gives back: the reservation (the wait for the entry's
// turn in the writer queues, the claim of the drive's slot, the wait for a tool of an earlier run
// that still uses the drive), the hold that frees the slot again, and the connection's count of
// writers in use while the job runs. No untrusted input. The reservation throws the wait errors
// ("waiting for writer cancelled", ...); giving the drive back never throws.
#pragma once

#include <utility>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Server;
class WriterQueues;
struct WriterSlot;

// Waits until entry stands at the head of a writer queue (telling the client its rank), then
// claims that writer's slot for connection in the calling thread and returns its index. Throws
// "No writer available!" without queues, "waiting for writer cancelled" ("reader" with
// forReading). settings are the job's (the reservation time, the writer records).
int reserveDevice(Server& connection, JobChannel& client, const ConfigSnapshot& settings, int entry,
                  bool forReading);

// The queue entry of a job (entered by the caller) and, once reserved, the slot of the drive.
// The destructor frees the slot when the calling thread still holds it and takes the entry out
// of the queues, after a failure too; what must happen on the held drive before that (an
// eject) is the job's business.
class WriterHold {
public:
    // connection, client and queues (not owned) must outlive the hold.
    WriterHold(Server& connection, JobChannel& client, ConfigSnapshotPtr settings,
               WriterQueues& queues, int entry)
        : connection(connection),
          client(client),
          settings(std::move(settings)),
          queues(queues),
          entry(entry) {}
    ~WriterHold();
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;

    // Waits for the entry's turn and claims that drive's slot for the calling thread; the
    // slot's job start time is now.
    void reserve(bool forReading);
    bool isReserved() const { return index >= 0; }
    int slotIndex() const { return index; }
    WriterSlot& slot() const;

private:
    Server& connection;
    JobChannel& client;
    ConfigSnapshotPtr settings;
    WriterQueues& queues;
    int entry;
    int index = -1;
};

// After a failure or at a job's end: a disc still in the drive of slotIndex (held by the calling
// thread) comes out when the user wants it so (`ejectOnDone` in the job's settings); errors are
// ignored.
void ejectLeftDisc(Server& connection, JobChannel& client, int slotIndex,
                   const ConfigSnapshotPtr& settings);

// While one lives the connection's job holds one writer: its lines get the writer prefix.
class OneWriterInUse {
public:
    explicit OneWriterInUse(Server& connection);
    ~OneWriterInUse();
    OneWriterInUse(const OneWriterInUse&) = delete;
    OneWriterInUse& operator=(const OneWriterInUse&) = delete;

private:
    Server& connection;
};
