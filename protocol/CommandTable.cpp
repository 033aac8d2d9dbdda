// The protocol layer's table of command words, and the lookup in a table. New commands add a row
// here and their handler in a Commands*.cpp file of their group; the commands that run jobs are
// the jobs layer's table (jobs/JobCommands.cpp). No untrusted input here: the word is only
// compared.
#include "protocol/CommandTable.h"

#include <strings.h>

#include "protocol/Commands.h"

namespace {

// Rows are in alphabetical order for readers only; the lookup scans them one by one, so a row in
// another place is still found. Words must differ by more than case, because the first match wins
// and a later duplicate would never run. A handler gets just the connection, not its row, so one
// shared by several words, such as commandSetFlag, isn't told by the table which word chose it.
const CommandEntry commandTable[] = {
    {"cancel", commandUnanswered},
    {"changePassword", commandChangePassword},
    {"client", commandClient},
    {"closeSession", commandCloseSession},
    {"getSessionInfo", commandGetSessionInfo},
    {"linkFile", commandLinkFile},
    {"linkTrack", commandLinkTrack},
    {"list", commandList},
    {"listProjects", commandListProjects},
    {"listSessions", commandListSessions},
    {"loadProject", commandLoadProject},
    {"login", commandLogin},
    {"mkdir", commandMkdir},
    {"newAccount", commandNewAccount},
    {"newSession", commandNewSession},
    {"noop", commandNoop},
    {"openSession", commandOpenSession},
    {"putDummy", commandPutDummy},
    {"putFile", commandPutFile},
    {"putFileContinue", commandPutFileContinue},
    {"putFileEnd", commandPutFileEnd},
    {"putFileStart", commandPutFileStart},
    {"putTrack", commandPutTrack},
    {"quit", commandQuit},
    {"remove", commandRemove},
    {"resetOptions", commandResetOptions},
    {"saveProject", commandSaveProject},
    {"setAcceptEmptyCD", commandUnanswered},
    {"setAcceptKey", commandSetAcceptKey},
    {"setAcceptKey2", commandUnanswered},
    {"setAcceptMedium", commandUnanswered},
    {"setAcceptWithoutUserID", commandUnanswered},
    {"setBlankTOC", commandSetFlag},
    {"setBootImage", commandSetBootImage},
    {"setBurnOffline", commandSetFlag},
    {"setCloseCD", commandSetFlag},
    {"setCopies", commandSetCopies},
    {"setDAO", commandSetFlag},
    {"setDVDVideo", commandSetFlag},
    {"setFormat", commandSetFlag},
    {"setHFS", commandSetFlag},
    {"setHideContents", commandSetFlag},
    {"setJoliet", commandSetFlag},
    {"setLaserOff", commandSetFlag},
    {"setMedium", commandSetMedium},
    {"setOverburn", commandSetOverburn},
    {"setProjectInfo", commandSetProjectInfo},
    {"setProtocol", commandSetProtocol},
    {"setRejectEmptyCD", commandSetFlag},
    {"setRejectWithoutUserID", commandSetFlag},
    {"setRockRidge", commandSetFlag},
    {"setShowCdrecord", commandSetShowCdrecord},
    {"setShowMkisofs", commandSetShowMkisofs},
    {"setSpeed", commandSetSpeed},
    {"setVerify", commandSetVerify},
    {"setVolumeID", commandSetVolumeID},
    {"setWaitForEmptyCD", commandSetWaitForEmptyCD},
    {"setWriteProtection", commandSetWriteProtection},
    {"stat", commandStat},
    {"system", commandSystem},
    {"testLeak", commandTestLeak},
    {"testMoveClock", commandTestMoveClock},
    {"user", commandUser},
    {"vm", commandVm},
};

}  // namespace

// Scans from the first row and returns a pointer into the array itself, valid as long as that
// array lives. A default-made table has count 0, so the loop is skipped, the null entries pointer
// is never read and the result is null. word must be a NUL-terminated string, not null.
const CommandEntry* CommandTable::find(const char* word) const {
    for (std::size_t i = 0; i < count; i++) {
        // Whole words are compared, not prefixes: "SETACCEPTKEY" finds "setAcceptKey" but not
        // "setAcceptKey2".
        if (strcasecmp(entries[i].name, word) == 0) return &entries[i];
    }
    return nullptr;
}

const CommandEntry* findCommand(const char* word) {
    // The row count is deduced from the array's type, so a new row needs no other change here.
    // Being constexpr, the view is ready before any call and needs no lock between connections.
    static constexpr CommandTable table(commandTable);
    return table.find(word);
}
