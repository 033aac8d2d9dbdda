// The one drive a job waits for, holds and gives back, and the connection's count of writers in
// use while the job runs. No untrusted input. reserve throws the wait errors ("waiting for
// writer cancelled", ...); giving the drive back never throws.
#pragma once

class Server;
class WriterQueues;
struct WriterSlot;

// The queue entry of a job (entered by the caller) and, once reserved, the slot of the drive.
// The destructor frees the slot when the calling thread still holds it and takes the entry out
// of the queues, after a failure too; what must happen on the held drive before that (an
// eject) is the job's business.
class WriterHold {
public:
    WriterHold(Server& connection, WriterQueues& queues, int entry)
        : connection(connection), queues(queues), entry(entry) {}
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
    WriterQueues& queues;
    int entry;
    int index = -1;
};

// After a failure or at a job's end: a disc still in the calling thread's drive comes out when
// the user wants it so (`ejectOnDone`); errors are ignored.
void ejectLeftDisc(Server& connection);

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
