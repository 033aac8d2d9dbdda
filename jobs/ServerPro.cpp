// The concrete connection class. Untrusted input: the keys a client set (put into the disc
// label as text). Failures throw Exception from the settings it reads.
#include "jobs/ServerPro.h"

#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"

ServerPro::ServerPro(Socket* socket)
    : DVDplusRW(socket),
      compareFile(nullptr),
      compareFill(0),
      compareBufferCapacity(compareBufferSize),
      linked(0) {}

ServerPro::~ServerPro() {
    closeCompare();
}

void ServerPro::closeCompare() {
    if (compareFile != nullptr) {
        std::fclose(compareFile);
        compareFile = nullptr;
    }
    compareBuffer.reset();
    compareFill = 0;
}

String* ServerPro::decorateLabel(const char* text) {
    const String& key =
        options.writeProtectionKey.length() > 0 ? options.writeProtectionKey : options.acceptKey;
    if (key.length() == 0) return new String(text);
    String* label = new String("Key: ");
    label->append(key).append(", ").append(text);
    return label;
}

void ServerPro::sendOptions() {
    Server::sendOptions();
    Config& config = theConfig();
    if (config.getActiveBoolean("importImageSupport")) message("HINT", "%s", "importImageSupport");
    if (config.getActiveBoolean("DVDSupport")) {
        String media = getSupportedMedia();
        if (media.length() > 0) {
            std::unique_ptr<String> shown(media.replace('_', ' '));
            message("HINT", "media %s", shown->cStr());
        }
    }
    if (config.getActiveBoolean("managedAccounts")) message("HINT", "%s", "managedAccounts");
    if (config.getActiveBoolean("saveImageAs")) message("HINT", "%s", "saveImageAs");
    if (config.getActiveBoolean("writeProtection")) message("HINT", "%s", "writeProtection");
    message("HINT", "%s", "DnD, writerSelection");
}
