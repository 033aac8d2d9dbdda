// The drive a job waits for, holds and gives back (see WriterHold.h). No untrusted input.
#include "jobs/WriterHold.h"

#include <chrono>
#include <thread>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "jobs/JobSupport.h"
#include "jobs/MediumChecks.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/ServerContext.h"
#include "protocol/WriterLock.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

// Seconds between two tries for the lock; an offline job also notices a stop request only after
// such a pause.
constexpr int lockPollSeconds = 5;

String cancelledText(bool forReading) {
    return temp.append("waiting for ")
        .append(forReading ? "reader" : "writer")
        .append(" cancelled");
}

// A tool of an earlier run of the daemon may still work on the drive (it outlived a daemon that
// was killed): nothing may be started on the drive until it has ended.
void waitForWriterLock(Server& connection, JobChannel& client, const ConfigSnapshot& settings,
                       int writerNo, int index, bool forReading) {
    // Only busy makes the job wait; any other outcome lets it go on at once. The log line and the
    // hint below come before the loop, so a long wait reports itself once and not at every try.
    writerLocks::Outcome outcome = writerLocks::take(settings, index);
    if (outcome != writerLocks::Outcome::busy) return;
    theLog().print(1, temp.append("writer ")
                          .append(writerNo)
                          .append(" is busy: a tool of an earlier run still uses it (")
                          .append(writerLocks::fileName(index))
                          .append(")"));
    client.statusLine("HINT", "writer busy: still used by a tool of an earlier run");
    while (outcome == writerLocks::Outcome::busy) {
        bool cancelled;
        // An offline connection has no client to ask, so the pause is a plain sleep and only a
        // stop request ends the wait early.
        if (connection.offline) {
            std::this_thread::sleep_for(std::chrono::seconds(lockPollSeconds));
            cancelled = connection.stopRequested;
        } else {
            cancelled = client.cancelled(lockPollSeconds);
        }
        if (cancelled) {
            // The slot is freed here because the exception leaves reserveDevice before WriterHold
            // stores the index, so its destructor would not free it.
            releaseWriterSlot(index);
            throw new Cancelled(cancelledText(forReading));
        }
        outcome = writerLocks::take(settings, index);
    }
    theLog().print(1, temp.append("writer ").append(writerNo).append(" is free again"));
    client.statusLine("HINT", "writer free");
}

}  // namespace

int reserveDevice(Server& connection, JobChannel& client, const ConfigSnapshot& settings, int entry,
                  bool forReading) {
    WriterQueues* queues = connection.context.writerQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    if (connection.waitForService(*queues, 0, entry, client.acceptance()))
        throw new Cancelled(cancelledText(forReading));
    int index = queues->takeQueue(entry);
    if (index < 0) throw new InternalError("Internal error: Has no writer");
    // The index comes from the queues but is used on the job's own settings below: with two
    // writers there, 0 and 1 pass and 2 throws.
    if (index >= static_cast<int>(settings.writers.size()))
        throw new InternalError("Internal error: invalid writer %d", index);
    WriterSlot& slot = writerSlot(index);
    int minutes = settings.number("waitForCD");
    // Minutes become seconds, so 10 gives now + 600; the cast comes first so that the product is
    // computed as time_t.
    time_t deadline = Clock::now() + static_cast<time_t>(minutes) * 60;
    if (!claimWriterSlot(index, &connection, deadline)) {
        theLog().print(1, temp.append("FIXME: Server::reserveDevice ")
                              .append(index)
                              .append(" ")
                              .append(slot.state.load()));
        return index;
    }
    const WriterRecord& writer = settings.writers[index];
    // The lock wait comes before prepareDevice, so the device is not touched while an earlier tool
    // may still be using it.
    waitForWriterLock(connection, client, settings, writer.no, index, forReading);
    connection.context.config().prepareDevice(writer.rawDevice.cStr());
    return index;
}

WriterHold::~WriterHold() {
    // An index alone does not prove that this thread holds the slot, so the holder is compared
    // before the release. The queue entry goes in either case, even when reserve threw and index
    // is still -1.
    if (index >= 0 && writerSlotOf(Thread::currentThread()) == index) releaseWriterSlot(index);
    queues.remove(entry);
}

void WriterHold::reserve(bool forReading) {
    index = reserveDevice(connection, client, *settings, entry, forReading);
    // Set after the reservation, so the time spent waiting for the drive does not count as job
    // time.
    writerSlot(index).jobStartTime = Clock::now();
}

WriterSlot& WriterHold::slot() const {
    return writerSlot(index);
}

OneWriterInUse::OneWriterInUse(Server& connection) : connection(connection) {
    // The count is set, not raised: two of these must not overlap on one connection, as the first
    // to end would set 0 for both.
    connection.writersInUse = 1;
}

OneWriterInUse::~OneWriterInUse() {
    connection.writersInUse = 0;
}

void ejectLeftDisc(Server& connection, JobChannel& client, int slotIndex,
                   const ConfigSnapshotPtr& settings) {
    ignoreErrors([&] {
        // Tested first, so the drive is not queried at all when the setting is off.
        if (!settings->flag("ejectOnDone")) return;
        if (MediumChecks(connection, client, slotIndex, settings).noDisc(false) == 0) {
            WriterTray(slotIndex, settings).ejectMedium();
        }
    });
}
