// The capability lines a client gets after the greeting. Reads only settings; a missing setting
// throws its accessor's Exception (the greeting then refuses the client).
#include "config/ConfigSnapshot.h"
#include "protocol/Server.h"

// All lines from one snapshot: a reload meanwhile never mixes old and new values in them.
void Server::sendOptions() {
    ConfigSnapshotPtr snapshot = settings();
    const ConfigSnapshot& config = *snapshot;
    if (config.flag("anonymousUse")) message("HINT", "%s", "anonymousUse");
    if (config.flag("askForProjectInfo")) message("HINT", "%s", "askForProjectInfo");
    if (config.flag("audioCDSupport")) message("HINT", "%s", "audioCDSupport");
    if (config.flag("cdrdao")) message("HINT", "%s", "cdrdao");
    if (config.flag("copySupport") && config.writerHasCD) {
        message("HINT", "%s", "copySupport");
    }
    message("HINT", "defaultSpeed %d %d %d", config.number("defaultSpeed"),
            config.number("defaultSpeedAudio"), config.number("defaultSpeedCD-RW"));
    if (config.flag("exportOnly")) message("HINT", "%s", "exportOnly");
    int md5 = config.number("feature.calculateMD5");
    if (md5 != 2) message("HINT", "md5=%d", md5);
    if (config.flag("PAM")) message("HINT", "%s", "managedAccounts");
    if (config.maxCopies > 1) message("HINT", "maxCopies %d", config.maxCopies);
    message("HINT", "maxSpeed %d", config.maxSpeed);
    message("HINT", "maxMBTransferPerProject %d", config.maxMBytesPerSession);
    if (config.flag("MP3decoding")) message("HINT", "%s", "mp3");
    if (config.flag("oggDecoding")) message("HINT", "%s", "ogg");
    if (config.flag("overburnSupport")) message("HINT", "%s", "overburnSupport");
    int verify = config.number("verify");
    if (verify > 0) message("HINT", "verify=%d", verify);
}
