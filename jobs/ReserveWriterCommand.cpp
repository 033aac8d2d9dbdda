// "testReserveWriter [msinfo|atip]": the reservation and medium wait of a writing job without the
// writing, so test installations can drive the queues, the answers during a wait and the
// acceptance rules end to end. Known only when the daemon runs with RIZEDEZUV_TEST_COMMANDS set;
// otherwise it is an unknown command like any other word. Untrusted input: the optional word,
// only compared. Failures: the errors of the queues, the reservation and the medium wait.
#include <strings.h>

#include <cstdlib>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "jobs/JobCommands.h"
#include "jobs/MediumChecks.h"
#include "jobs/WriterHold.h"
#include "protocol/Commands.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

namespace {

// Reserves, waits for the medium and replies; the caller frees the writer.
void reserveAndInspect(Server& connection, int entry, int* slot) {
    ConnectionChannel client(connection);
    ConfigSnapshotPtr settings = connection.settings();
    *slot = reserveDevice(connection, client, *settings, entry, false);
    MediumChecks checks(connection, client, *slot, settings);
    checks.waitForMedium();
    if (strcasecmp(connection.argument(1), "msinfo") == 0) checks.msinfo();
    if (strcasecmp(connection.argument(1), "atip") == 0) checks.readATIP();
    const MediumRecord& medium = writerSlot(*slot).medium;
    connection.ok("medium %s blank %d writer %d", medium.mediumType.cStr(), medium.blankState,
                  *slot + 1);
}

}  // namespace

void commandTestReserveWriter(Server& connection) {
    requireTestCommands(connection);
    WriterQueues* queues = connection.context.writerQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    int entry = connection.connectionId * 100;
    connection.stopRequested = false;
    enterWriterQueues(connection, *queues, entry);
    int slot = -1;
    std::unique_ptr<Exception> failure;
    try {
        reserveAndInspect(connection, entry, &slot);
    } catch (Exception* e) {
        failure.reset(e);
    }
    if (slot >= 0 && writerSlotOf(Thread::currentThread()) == slot) releaseWriterSlot(slot);
    queues->remove(entry);
    if (failure) throw failure.release();
}
