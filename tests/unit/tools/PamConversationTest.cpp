// The conversation the root gate holds with PAM modules, driven with the prompts a module may
// send: the id and the password go to their prompts, a second hidden prompt or one of an
// unknown style ends the conversation with nothing left allocated, and messages reach the sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/pam/PamConversation.h"

namespace {

std::vector<std::string> messagesSeen;

void collect(const char* text) {
    messagesSeen.push_back(text ? text : "(null)");
}

struct Reply {
    int result;
    std::vector<std::string> answers;  // "-" for a message without an answer
};

Reply converse(const std::vector<std::pair<int, const char*>>& prompts, PamAnswers& answers) {
    std::vector<pam_message> messages;
    for (const auto& prompt : prompts) messages.push_back({prompt.first, prompt.second});
    std::vector<const pam_message*> pointers;
    for (const pam_message& message : messages) pointers.push_back(&message);
    struct pam_response* responses = nullptr;
    Reply reply;
    reply.result =
        pamConverse(static_cast<int>(prompts.size()), pointers.data(), &responses, &answers);
    if (reply.result != PAM_SUCCESS) {
        EXPECT_EQ(responses, nullptr);
        return reply;
    }
    for (size_t i = 0; i < prompts.size(); i++) {
        reply.answers.push_back(responses[i].resp ? responses[i].resp : "-");
        std::free(responses[i].resp);
    }
    std::free(responses);
    return reply;
}

TEST(PamConversation, AnswersThePromptsItKnowsAndNoOthers) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, const char*>> prompts;
        int result;
        std::vector<std::string> answers;
    } cases[] = {
        {"id and password",
         {{PAM_PROMPT_ECHO_ON, "login:"}, {PAM_PROMPT_ECHO_OFF, "Password:"}},
         PAM_SUCCESS,
         {"alice", "secret"}},
        {"a message between",
         {{PAM_TEXT_INFO, "welcome"}, {PAM_PROMPT_ECHO_OFF, "Password:"}},
         PAM_SUCCESS,
         {"-", "secret"}},
        {"a second hidden prompt",
         {{PAM_PROMPT_ECHO_OFF, "Password:"}, {PAM_PROMPT_ECHO_OFF, "New password:"}},
         PAM_CONV_ERR,
         {}},
        {"an unknown style", {{PAM_PROMPT_ECHO_ON, "login:"}, {99, "?"}}, PAM_CONV_ERR, {}},
        {"no prompt at all", {}, PAM_CONV_ERR, {}},
    };
    for (const Case& c : cases) {
        PamAnswers answers{"alice", "secret", false, collect};
        Reply reply = converse(c.prompts, answers);
        EXPECT_EQ(reply.result, c.result) << c.what;
        EXPECT_EQ(reply.answers, c.answers) << c.what;
    }
}

TEST(PamConversation, ThePasswordGoesToOneHiddenPromptInAllAndMessagesToTheSink) {
    messagesSeen.clear();
    PamAnswers answers{"alice", "secret", false, collect};
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password:"}}, answers).result, PAM_SUCCESS);
    // A later round of the same transaction asks again: refused.
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password:"}}, answers).result, PAM_CONV_ERR);
    EXPECT_EQ(converse({{PAM_ERROR_MSG, "expired"}}, answers).result, PAM_SUCCESS);
    EXPECT_EQ(messagesSeen, std::vector<std::string>{"expired"});
}

}  // namespace
