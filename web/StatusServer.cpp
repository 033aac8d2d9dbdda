// Status service start-up (placeholder until the status pages exist).
// Untrusted input: none. Failures: none.
#include "web/StatusServer.h"

void startStatusService() {}
