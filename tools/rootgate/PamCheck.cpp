// The root gate's "-pam". Untrusted input: the user id and password lines on standard input
// (any bytes; both bounded, control characters refused), and the messages of PAM modules
// (printed with control characters neutralised). PAM runs with the privilege, since modules
// must read the system's password data; the privilege is dropped before anything is printed.
// The password stays in one locked buffer that is wiped before the gate exits.
#include "tools/rootgate/PamCheck.h"

#include <security/pam_appl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "tools/rootgate/GateCommon.h"
#include "tools/setuid/Identity.h"

const char pamServiceName[] = "VORodevUdir";

namespace {

const size_t maxIdLength = 256;
const size_t maxPasswordLength = 1024;

// What the conversation function answers.
struct Answers {
    const char* id;
    const char* password;
    bool passwordGiven;  // the password is given to one hidden prompt only
};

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

void freeResponses(struct pam_response* responses, int count) {
    for (int i = 0; i < count; i++) {
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

int converse(int count, const struct pam_message** messages, struct pam_response** out,
             void* data) {
    Answers* answers = static_cast<Answers*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    struct pam_response* responses = static_cast<struct pam_response*>(
        std::calloc(static_cast<size_t>(count), sizeof *responses));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                // A second hidden prompt (a new password, a one-time code) cannot be answered.
                if (answers->passwordGiven) {
                    freeResponses(responses, count);
                    return PAM_CONV_ERR;
                }
                answers->passwordGiven = true;
                answer = answers->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                answer = answers->id;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                reportModuleText(messages[i]->msg);
                continue;
            default:
                freeResponses(responses, count);
                return PAM_CONV_ERR;
        }
        responses[i].resp = strdup(answer);
        if (!responses[i].resp) {
            freeResponses(responses, count);
            return PAM_BUF_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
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

// Wipes and unlocks the password buffer on every way out.
class SecretBuffer {
public:
    SecretBuffer() : data{} { locked = mlock(data, sizeof data) == 0; }
    ~SecretBuffer() {
        explicit_bzero(data, sizeof data);
        if (locked) munlock(data, sizeof data);
    }
    char data[maxPasswordLength + 2];

private:
    bool locked;
};

// PAM authentication and account check; returns the PAM result.
int authenticate(const char* id, const char* password) {
    Answers answers = {id, password, false};
    struct pam_conv conversation = {converse, &answers};
    pam_handle_t* handle = nullptr;
    int result = pam_start(pamServiceName, id, &conversation, &handle);
    if (result != PAM_SUCCESS) return result;
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, result);
    return result;
}

}  // namespace

int checkPam(FILE* in) {
    char id[maxIdLength + 2];
    SecretBuffer password;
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
    if (becomePrivilegedFully()) result = authenticate(id, password.data);
    explicit_bzero(password.data, sizeof password.data);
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
