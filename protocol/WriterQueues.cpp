// Writer queues and the writer slot table. Only the interfaces the connection frame needs are
// here so far: no services to rebuild yet, and no slot is ever held.
#include "protocol/WriterQueues.h"

void setUpServices() {}

int writerSlotOf(const Thread* thread) {
    return -1;
}
