// Writer queues and the writer slot table. So far: the set-up of the services after a
// configuration load (the store and the accounts object), and the slot lookup (no slot is ever held
// yet).
#include "protocol/WriterQueues.h"

#include <memory>

#include "config/Config.h"
#include "daemon/Log.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "spool/Store.h"

void setUpServices() {
    if (theConfig().getErrorLevel() >= Config::errorFatal) return;
    // The previous store goes first: it must not count the spool while the new one does.
    setTheStore(nullptr);
    try {
        setTheStore(new Store());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, e->text.cStr());
    }
    setTheAccounts(nullptr);
    setTheAccounts(new Accounts());
}

int writerSlotOf(const Thread* thread) {
    return -1;
}
