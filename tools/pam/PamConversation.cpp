// The PAM conversation and transaction of the root gate's "-pam". Untrusted input: the prompts
// and messages of the PAM modules (messages handed on, only the prompt styles acted on), and
// the id and password (handed to the modules, never printed here). Runs with whatever ids the
// caller has set up. Failures are PAM results.
#include "tools/pam/PamConversation.h"

#include <cstdlib>
#include <cstring>

namespace {

void freeResponses(struct pam_response* responses, int count) {
    for (int i = 0; i < count; i++) {
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

}  // namespace

int pamConverse(int count, const struct pam_message** messages, struct pam_response** out,
                void* data) {
    PamAnswers* answers = static_cast<PamAnswers*>(data);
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
                if (answers->message) answers->message(messages[i]->msg);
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

int pamAuthenticate(const char* service, PamAnswers& answers) {
    struct pam_conv conversation = {pamConverse, &answers};
    pam_handle_t* handle = nullptr;
    int result = pam_start(service, answers.id, &conversation, &handle);
    if (result != PAM_SUCCESS) return result;
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, result);
    return result;
}
