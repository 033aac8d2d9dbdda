// The writer queues, the writer slot table and the set-up that rebuilds the services after a
// configuration load.
#pragma once

class Thread;

// Rebuilds the writer queues, the store and the accounts object from the configuration in
// effect. Called at start-up and by reloadIfIdle while no command connection is open.
void setUpServices();

// The index (0..19) of the first writer slot whose state is not free and whose owner thread is
// thread, or -1 when that thread holds no writer.
int writerSlotOf(const Thread* thread);
