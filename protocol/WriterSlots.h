// The writer slot table: the run-time state of each of the (at most 20) writers, in the order of
// the writer records. A slot is claimed by the job at the head of its writer's queue, written by
// the thread that holds it and read without a lock by the status pages and the store; the
// fields other threads read are atomic. The one field two threads hand over, the pending command
// (an answer line the connection's own thread routed to a worker), sits behind a small lock.
// Writer labels are built by writerLabel (protocol/Commands.h).
// No untrusted input except the pending command lines, which are only stored and handed over.
//
// How a job uses a writer (entry: the connection id, or the worker number of a multi-writer
// job; everything below runs in the thread that does the job):
//
//     WriterQueues* queues = connection.context.writerQueues();  // null: no writer set up
//     enterWriterQueues(connection, *queues, entry);  // "setWriter" label, else medium/speed
//     int slot = -1;
//     try {
//         slot = reserveDevice(connection, client, *settings, entry, false);
//                                        // jobs/WriterHold.h; waits; throws "waiting for writer
//                                        // cancelled" ("reader" with true)
//         MediumChecks medium(connection, client, slot, settings);   // jobs/MediumChecks.h
//         medium.waitForMedium();  // throws "reservation cancelled" / "reservation timeout"
//         ... the job; WriterSlot& s = writerSlot(slot); s.state = 4; s.medium ...
//         ... medium.isMediumOK() / readTOC() / msinfo() / noDisc(false) as needed ...
//     } catch (Exception* e) { ... keep it ... }
//     if (slot >= 0 && writerSlotOf(Thread::currentThread()) == slot)
//         releaseWriterSlot(slot);   // state 0, owner cleared (also after a failure)
//     queues->remove(entry);         // also after a failure
//
// A multi-writer job counts its writers with WriterQueues::countWriters (under the set lock).
// While workers wait, the connection's own thread calls wasCancelled: lines "W<n> ..." go to
// slot n's pending command (n counted from 1 for protocol versions above 5), and the worker's
// own wasCancelled(timeout) waits for such a line instead of reading the socket.
//
// The medium checks (MediumChecks) and the tray runs (WriterTray, jobs/WriterTray.h) are made
// for one slot index, which the job names explicitly; the slot's owner thread still tells the
// connection's own code (the writer prefix of its lines, the answers during a wait) which
// writer the calling thread stands for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/Clock.h"
#include "foundation/String.h"
#include "protocol/MediumRecord.h"

class Server;
class Thread;

// An atomic state that remembers when it last changed (server clock), so the status pages can
// tell how long the current stage has been running and how long it may still take.
class StageState {
public:
    explicit StageState(int initial) : value(initial) {}
    StageState& operator=(int state) {
        if (value.exchange(state) != state) since.store(static_cast<long long>(Clock::now()));
        return *this;
    }
    int load() const { return value.load(); }
    operator int() const { return value.load(); }
    // When the state took its present value (0: never changed).
    long long changedAt() const { return since.load(); }

private:
    std::atomic<int> value;
    std::atomic<long long> since{0};
};

struct WriterSlot {
    enum State {
        stateFree = 0,
        stateReserved = 1,
        stateBlanking = 2,
        stateMakingImage = 3,
        stateWriting = 4,
        stateFixating = 5,
        stateVerifying = 6,
        stateReading = 7
    };

    std::atomic<int> fifoFill{100};             // FIFO of the writing tool in percent
    std::atomic<Server*> owner{nullptr};        // connection that reserved the slot
    std::atomic<Thread*> ownerThread{nullptr};  // thread that holds the slot
    StageState state{stateFree};                // see State; remembers when it changed
    std::atomic<int> percentDone{0};            // progress of the current step, 0 to 100
    std::atomic<long long> timeMark{0};         // reserved slot: end of the reservation (seconds)
    std::atomic<unsigned char> burnFree{1};     // the writer reports burn-free support
    MediumRecord medium;                        // what is known about the medium in the writer
    std::atomic<long long> jobStartTime{0};     // when the current tool run started
    String text;  // free text of the job holding the slot; emptied by the reservation
    std::atomic<int> lowestFifoFill{100};  // lowest FIFO fill of the job holding the slot
    std::atomic<long long> doneKB{0};      // what the writing tool reports written, in KB
    std::atomic<long long> totalKB{0};     // what it is to write in all; 0 unknown

    // The writing tool's FIFO fill, also kept as the job's lowest.
    void noteFifoFill(int percent) {
        fifoFill = percent;
        if (percent < lowestFifoFill.load()) lowestFifoFill = percent;
    }
    // The writing tool's progress in KB (for the speed the status pages show).
    void noteAmount(long long done, long long total) {
        doneKB = done;
        totalKB = total;
    }

    // Replaces the pending command (a line routed to the thread holding the slot) and wakes
    // that thread if it waits for one.
    void putPendingCommand(const char* line);
    // Takes the pending command into line (and empties it); false when there is none.
    bool takePendingCommand(String& line);
    // Waits up to timeoutSeconds for a pending command; then takes it as takePendingCommand.
    bool waitForPendingCommand(String& line, int timeoutSeconds);
    // Drops a pending command nobody took.
    void clearPendingCommand();

    // Copies of the owner's texts taken when the slot was claimed ("" when free). Other
    // threads read these, never the owner connection, which may end and be destroyed while
    // they look.
    struct OwnerTexts {
        bool present = false;        // the slot has an owner connection
        std::string userId;          // the owner's account name
        std::string clientUserName;  // the user name its client announced
        std::string peerName;        // its peer address
        int connectionId = 0;        // its process-wide number (the job's id on the status pages)
    };
    OwnerTexts ownerTexts();
    void setOwnerTexts(const OwnerTexts& texts);

private:
    std::mutex ownerTextsLock;  // guards copiedOwner
    OwnerTexts copiedOwner;
    std::mutex pendingLock;  // guards pendingCommand
    std::condition_variable pendingArrived;
    String pendingCommand;
};

constexpr int maxWriterSlots = 20;

// Slot index (0..19) of the table built once for the whole process.
WriterSlot& writerSlot(int index);

// The index of the first slot whose state is not free and whose owner thread is thread, or -1.
int writerSlotOf(const Thread* thread);
// The slot of the calling thread; throws "Internal error: Has no writer" when it holds none.
WriterSlot& callingThreadSlot();
int callingThreadSlotIndex();

// Takes slot index for connection in the calling thread: owner, owner thread, deadline, state 1,
// text emptied. False (nothing changed) when the slot is not free.
bool claimWriterSlot(int index, Server* connection, time_t deadline);
// Frees the slot: state 0, no owner, no pending command.
void releaseWriterSlot(int index);

// Whether some writer is writing (state 4) with its FIFO at 99 percent or less: the store then
// pauses its spool writes.
bool someWriterShortOfData();
