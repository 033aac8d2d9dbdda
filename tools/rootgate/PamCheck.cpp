// The root gate's "-pam". Untrusted input: the user id and password lines on standard input
// (any bytes; both bounded, control characters refused), and the messages of PAM modules
// (printed with control characters neutralised). PAM runs with the privilege, since modules
// must read the system's password data; the privilege is dropped before anything is printed.
// The password stays in one locked buffer that is wiped before the gate exits.
#include <cstdio>
#include <string>

#include "tools/pam/PamConversation.h"
#include "tools/pam/SecretBuffer.h"
#include "tools/rootgate/Requests.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"

namespace {

const char pamServiceName[] = "VORodevUdir";  // its file is tools/rootgate/pam.d/VORodevUdir
const size_t maxIdLength = 256;
const size_t maxPasswordLength = 1024;

// A module's message (at most 511 bytes of it) as an output line; "authenticated" is the
// daemon's success word and may appear only in the gate's own success line.
void reportModuleText(const char* text) {
    std::string line = std::string(text ? text : "").substr(0, 511);
    report("-pam: %s", withWordRaised(line, "authenticated").c_str());
}

}  // namespace

int checkPam(FILE* in) {
    char id[maxIdLength + 2];
    SecretBuffer<maxPasswordLength + 2> password;
    if (!readTextLine(in, id, maxIdLength) || id[0] == '\0')
        return refuse("-pam: refused: no valid user id line");
    if (!readTextLine(in, password.data, maxPasswordLength))
        return refuse("-pam: refused: no valid password line");
    int result = PAM_PERM_DENIED;
    if (becomePrivilegedFully()) {
        PamAnswers answers{id, password.data, false, reportModuleText};
        result = pamAuthenticate(pamServiceName, answers);
    }
    password.wipe();
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (result != PAM_SUCCESS) {
        // The id is not repeated: it is the client's text and could hold the success word.
        reportModuleText(pam_strerror(nullptr, result));
        return refuse("-pam: access denied");
    }
    report("%s authenticated", id);
    return gateOk;
}
