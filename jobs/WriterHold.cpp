// The drive a job holds (see WriterHold.h). No untrusted input.
#include "jobs/WriterHold.h"

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "jobs/JobSupport.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"

WriterHold::~WriterHold() {
    if (index >= 0 && writerSlotOf(Thread::currentThread()) == index) releaseWriterSlot(index);
    queues.remove(entry);
}

void WriterHold::reserve(bool forReading) {
    index = connection.reserveDevice(entry, forReading);
    writerSlot(index).jobStartTime = Clock::now();
}

WriterSlot& WriterHold::slot() const {
    return writerSlot(index);
}

OneWriterInUse::OneWriterInUse(Server& connection) : connection(connection) {
    connection.writersInUse = 1;
}

OneWriterInUse::~OneWriterInUse() {
    connection.writersInUse = 0;
}

void ejectLeftDisc(Server& connection) {
    ignoreErrors([&] {
        if (connection.jobSettings()->flag("ejectOnDone") && connection.noDisc(false) == 0) {
            connection.ejectMedium();
        }
    });
}
