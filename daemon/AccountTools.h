// The two account tools built into the daemon's executable: started under a name ending in
// "REVozorir" it changes the password of an account, under a name ending in "ZUVoraredo" it adds
// an account. Untrusted input: the user id argument and the typed password line (passed to the
// accounts file code, which checks them). Failures: usage line or the exception's message on
// standard output, exit status 1.
#pragma once

#include <cstdio>

enum class AccountTool { none, changePassword, add };

// Which tool a program name (argv[0], the whole text including any directory) selects: the test
// is on the end of the name, so "/usr/sbin/REVozorir" is the password tool and "REVozorir.old"
// is not.
AccountTool accountToolForProgramName(const char* programName);

// Runs the tool: prompts on out, reads one password line from in (without echo when in is a
// terminal), hashes it and stores it. Returns the exit status (0 success, 1 failure).
int runAccountTool(AccountTool tool, int argc, char** argv, FILE* in = stdin, FILE* out = stdout);

// Reads the password line as the tools do: the line without its line end (a last line without
// one is taken whole). Returns false when nothing could be read; throws "The password is too
// long." when the line does not fit into size - 1 bytes.
bool readPasswordLine(FILE* in, char* buffer, int size);
