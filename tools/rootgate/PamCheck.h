// "-pam": checks a user id and password with the system's PAM.
#pragma once

#include <cstdio>

// The PAM service the gate authenticates against (its file is tools/rootgate/pam.d/).
extern const char pamServiceName[];  // "VORodevUdir"

// Reads two lines from in: the user id and the password. Authenticates them with PAM (the
// service above: authentication, then account management) and prints "<id> authenticated"
// and returns gateOk on success. On every failure it prints a line that never contains the
// word "authenticated" and returns gateRefused. The password is never printed and is wiped
// from memory after use.
int checkPam(FILE* in);
