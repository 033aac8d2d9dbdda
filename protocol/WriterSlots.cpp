// The process-wide writer slot table and the hand-over of routed answer lines between the
// connection's own thread and the worker thread that holds a slot. No untrusted input: routed
// lines are stored and handed over unchanged. Lookups that find no slot of the calling thread
// throw "Internal error: Has no writer".
#include "protocol/WriterSlots.h"

#include <chrono>

#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "protocol/WriterLock.h"

namespace {

WriterSlot* slotTable() {
    // Built once on first use and never rebuilt or destroyed: worker threads and the status
    // pages may still look at it while the process ends.
    static WriterSlot* table = new WriterSlot[maxWriterSlots];
    return table;
}

}  // namespace

void WriterSlot::putPendingCommand(const char* line) {
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        pendingCommand.assign(line);
    }
    pendingArrived.notify_all();
}

bool WriterSlot::takePendingCommand(String& line) {
    std::lock_guard<std::mutex> guard(pendingLock);
    if (pendingCommand.length() == 0) return false;
    line.assign(pendingCommand.cStr());
    pendingCommand.assign("");
    return true;
}

bool WriterSlot::waitForPendingCommand(String& line, int timeoutSeconds) {
    std::unique_lock<std::mutex> guard(pendingLock);
    pendingArrived.wait_for(guard, std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds),
                            [this] { return pendingCommand.length() != 0; });
    if (pendingCommand.length() == 0) return false;
    line.assign(pendingCommand.cStr());
    pendingCommand.assign("");
    return true;
}

void WriterSlot::clearPendingCommand() {
    std::lock_guard<std::mutex> guard(pendingLock);
    pendingCommand.assign("");
}

WriterSlot::OwnerTexts WriterSlot::ownerTexts() {
    std::lock_guard<std::mutex> guard(ownerTextsLock);
    return copiedOwner;
}

void WriterSlot::setOwnerTexts(const OwnerTexts& texts) {
    std::lock_guard<std::mutex> guard(ownerTextsLock);
    copiedOwner = texts;
}

WriterSlot& writerSlot(int index) {
    if (index < 0 || index >= maxWriterSlots) {
        throw new InternalError("Internal error: invalid writer slot %d", index);
    }
    return slotTable()[index];
}

int writerSlotOf(const Thread* thread) {
    if (thread == nullptr) return -1;
    WriterSlot* table = slotTable();
    for (int i = 0; i < maxWriterSlots; i++) {
        if (table[i].state.load() != WriterSlot::stateFree && table[i].ownerThread.load() == thread)
            return i;
    }
    return -1;
}

int callingThreadSlotIndex() {
    int index = writerSlotOf(Thread::currentThread());
    if (index < 0) throw new InternalError("Internal error: Has no writer");
    return index;
}

WriterSlot& callingThreadSlot() {
    return slotTable()[callingThreadSlotIndex()];
}

bool claimWriterSlot(int index, Server* connection, time_t deadline) {
    WriterSlot& slot = writerSlot(index);
    if (slot.state.load() != WriterSlot::stateFree) return false;
    WriterSlot::OwnerTexts texts;
    if (connection != nullptr) {
        texts.present = true;
        texts.userId = connection->userId.cStr();
        texts.clientUserName = connection->clientUserName.cStr();
        texts.peerName = connection->peerName.cStr();
        texts.connectionId = connection->connectionId;
    }
    slot.setOwnerTexts(texts);
    slot.owner = connection;
    slot.ownerThread = Thread::currentThread();
    slot.timeMark = deadline;
    slot.text.assign("");
    slot.lowestFifoFill = 100;
    slot.noteAmount(0, 0);
    slot.clearPendingCommand();
    // Last: a reader that sees the slot reserved also sees its owner.
    slot.state = WriterSlot::stateReserved;
    return true;
}

void releaseWriterSlot(int index) {
    WriterSlot& slot = writerSlot(index);
    // The lock goes first: whoever claims the free slot next must be able to take it.
    writerLocks::drop(index);
    slot.state = WriterSlot::stateFree;
    slot.percentDone = 0;
    slot.fifoFill = 100;
    slot.owner = nullptr;
    slot.ownerThread = nullptr;
    slot.setOwnerTexts(WriterSlot::OwnerTexts());
    slot.clearPendingCommand();
}

bool someWriterShortOfData() {
    WriterSlot* table = slotTable();
    for (int i = 0; i < maxWriterSlots; i++) {
        if (table[i].state.load() == WriterSlot::stateWriting && table[i].fifoFill.load() <= 99)
            return true;
    }
    return false;
}
