// The status service: the job history and the optional status port that redirects browsers to
// the status page. This is its start-up entry for the daemon; the service itself grows here.
#pragma once

// Loads the history and starts the status port thread when a status port is configured. Does
// nothing yet beyond being callable by the start-up sequence.
void startStatusService();
