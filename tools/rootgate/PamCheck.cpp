// The root gate's "-pam". Untrusted input: the user id and password lines on standard input
// (any bytes; both bounded, control characters refused), and the messages of PAM modules
// (printed with control characters neutralised). PAM runs with the privilege, since modules
// must read the system's password data; the privilege is dropped before anything is printed.
// The password stays in one locked buffer that is wiped before the gate exits.
#include "tools/rootgate/PamCheck.h"

#include <cstdio>
#include <cstring>

#include "tools/pam/PamConversation.h"
#include "tools/pam/SecretBuffer.h"
#include "tools/rootgate/GateStatus.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OutputLine.h"

const char pamServiceName[] = "VORodevUdir";

namespace {

const size_t maxIdLength = 256;
const size_t maxPasswordLength = 1024;

// A module's message as an output line; "authenticated" is the daemon's success word and may
// appear only in the gate's own success line.
void reportModuleText(const char* text) {
    char line[512];
    std::snprintf(line, sizeof line, "%s", text ? text : "");
    for (char* hit = std::strstr(line, "authenticated"); hit;
         hit = std::strstr(hit, "authenticated")) {
        std::memcpy(hit, "AUTHENTICATED", 13);
    }
    report("-pam: %s", line);
}

// Reads one line of at most maxLength bytes into buffer (size maxLength + 2) without its
// "\n". False when nothing could be read or the line is longer.
bool readLine(FILE* in, char* buffer, size_t maxLength) {
    if (!std::fgets(buffer, static_cast<int>(maxLength + 2), in)) return false;
    size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[--length] = '\0';
    } else if (length > maxLength) {
        return false;
    }
    return length <= maxLength;
}

}  // namespace

int checkPam(FILE* in) {
    char id[maxIdLength + 2];
    SecretBuffer<maxPasswordLength + 2> password;
    if (!readLine(in, id, maxIdLength) || id[0] == '\0' || hasControlCharacter(id)) {
        Privileges::dropPermanently();
        report("-pam: refused: no valid user id line");
        return gateRefused;
    }
    if (!readLine(in, password.data, maxPasswordLength) || hasControlCharacter(password.data)) {
        Privileges::dropPermanently();
        report("-pam: refused: no valid password line");
        return gateRefused;
    }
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
        report("-pam: access denied");
        return gateRefused;
    }
    report("%s authenticated", id);
    return gateOk;
}
