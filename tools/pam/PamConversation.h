// Checking a user id and password with the system's PAM: the conversation that answers the
// modules' prompts from what the caller gave, and the transaction around it.
#pragma once

#include <security/pam_appl.h>

// What the conversation answers, and where the modules' messages go.
struct PamAnswers {
    const char* id;                     // the answer to a prompt that is echoed
    const char* password;               // the answer to the one hidden prompt
    bool passwordGiven = false;         // set once the hidden prompt has been answered
    void (*message)(const char* text);  // gets every error and information message (may be null)
};

// The PAM conversation function over a PamAnswers (data). Answers an echoed prompt with the id
// and the first hidden prompt with the password; a second hidden prompt (a new password, a
// one-time code) or a prompt of any other style is refused with PAM_CONV_ERR, as is a count
// outside 1..PAM_MAX_NUM_MSG. Messages go to answers->message and get no answer. On success
// *responses is one calloc'ed array (each answer strdup'ed) that PAM frees; on failure nothing
// is left allocated.
int pamConverse(int count, const struct pam_message** messages, struct pam_response** responses,
                void* data);

// Authentication (pam_authenticate) and then account management (pam_acct_mgmt), both refusing
// an empty password, of id with the PAM service; returns the PAM result (PAM_SUCCESS only when
// both passed). Must run with real and effective uid root where the modules read the system's
// password data.
int pamAuthenticate(const char* service, PamAnswers& answers);
