// The capability lines a client gets after the greeting. Reads only settings; a missing setting
// throws its accessor's Exception (the greeting then refuses the client).
#include "config/Config.h"
#include "protocol/Server.h"

void Server::sendOptions() {
    Config& config = theConfig();
    if (config.getActiveBoolean("anonymousUse")) message("HINT", "%s", "anonymousUse");
    if (config.getActiveBoolean("askForProjectInfo")) message("HINT", "%s", "askForProjectInfo");
    if (config.getActiveBoolean("audioCDSupport")) message("HINT", "%s", "audioCDSupport");
    if (config.getActiveBoolean("cdrdao")) message("HINT", "%s", "cdrdao");
    if (config.getActiveBoolean("copySupport") && config.writerHasCD) {
        message("HINT", "%s", "copySupport");
    }
    message("HINT", "defaultSpeed %d %d %d", config.getActiveInt("defaultSpeed"),
            config.getActiveInt("defaultSpeedAudio"), config.getActiveInt("defaultSpeedCD-RW"));
    if (config.getActiveBoolean("exportOnly")) message("HINT", "%s", "exportOnly");
    int md5 = config.getActiveInt("feature.calculateMD5");
    if (md5 != 2) message("HINT", "md5=%d", md5);
    if (config.getActiveBoolean("PAM")) message("HINT", "%s", "managedAccounts");
    if (config.maxCopies > 1) message("HINT", "maxCopies %d", config.maxCopies);
    message("HINT", "maxSpeed %d", config.maxSpeed);
    message("HINT", "maxMBTransferPerProject %d", config.maxMBytesPerSession.load());
    if (config.getActiveBoolean("MP3decoding")) message("HINT", "%s", "mp3");
    if (config.getActiveBoolean("oggDecoding")) message("HINT", "%s", "ogg");
    if (config.getActiveBoolean("overburnSupport")) message("HINT", "%s", "overburnSupport");
    int verify = config.getActiveInt("verify");
    if (verify > 0) message("HINT", "verify=%d", verify);
}
