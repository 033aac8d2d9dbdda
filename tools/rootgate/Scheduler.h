// "setScheduler": real-time round-robin scheduling for one process of the calling user.
#pragma once

// Sets the scheduling of process pidText (decimal) to policy (only "RR", round robin) with
// the real-time priority priorityText (decimal, 1..97: the system's range for round robin cut
// at the 97 the server asks for). Refuses a process whose real or effective uid is not the
// caller's. Returns a gate exit status and reports what it did or why it refused.
int setScheduler(const char* pidText, const char* policy, const char* priorityText);
