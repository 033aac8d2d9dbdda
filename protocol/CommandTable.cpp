// The table of command words. New commands add a row here and their handler in a
// Commands*.cpp file of their group. No untrusted input here: the word is only compared.
#include <strings.h>

#include "protocol/Commands.h"

namespace {

const CommandEntry commandTable[] = {
    {"blank", commandBlank},
    {"burnCopy", commandBurnCopy},
    {"burnSession", commandBurnSession},
    {"cancel", commandUnanswered},
    {"changePassword", commandChangePassword},
    {"client", commandClient},
    {"closeSession", commandCloseSession},
    {"createImage", commandCreateImage},
    {"getSessionInfo", commandGetSessionInfo},
    {"linkFile", commandLinkFile},
    {"linkTrack", commandLinkTrack},
    {"list", commandList},
    {"listProjects", commandListProjects},
    {"listSessions", commandListSessions},
    {"listWriters", commandListWriters},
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
    {"readImage", commandReadImage},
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
    {"setWriter", commandSetWriter},
    {"stat", commandStat},
    {"system", commandSystem},
    {"testLeak", commandTestLeak},
    {"testMoveClock", commandTestMoveClock},
    {"testReserveWriter", commandTestReserveWriter},
    {"user", commandUser},
    {"vm", commandVm},
};

}  // namespace

const CommandEntry* findCommand(const char* word) {
    for (const CommandEntry& entry : commandTable) {
        if (strcasecmp(entry.name, word) == 0) return &entry;
    }
    return nullptr;
}
