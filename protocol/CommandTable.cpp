// The table of command words. New commands add a row here and their handler in a
// Commands*.cpp file of their group. No untrusted input here: the word is only compared.
#include <strings.h>

#include "protocol/Commands.h"

namespace {

const CommandEntry commandTable[] = {
    {"cancel", commandUnanswered},
    {"noop", commandNoop},
    {"quit", commandQuit},
    {"setAcceptEmptyCD", commandUnanswered},
    {"setAcceptKey2", commandUnanswered},
    {"setAcceptMedium", commandUnanswered},
    {"setAcceptWithoutUserID", commandUnanswered},
    {"setProtocol", commandSetProtocol},
};

}  // namespace

const CommandEntry* findCommand(const char* word) {
    for (const CommandEntry& entry : commandTable) {
        if (strcasecmp(entry.name, word) == 0) return &entry;
    }
    return nullptr;
}
