// The commands that set the options of the connection's next job ("set..."), reset them
// ("resetOptions"), and record what the client tells about itself ("system", "user", "client",
// "vm"). Untrusted input: the decoded arguments. Numbers must fit in an int, keys and labels are
// cut to 32 bytes, and a medium other than a CD type must pass the connection's feature check.
// Every failure throws an Exception with the usage or error text and leaves the options as they
// were.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"

namespace {

// Longest owner key and volume label a client may set.
constexpr int maxKeyLength = 32;

// A decimal int at the start of text, as the "%d" conversion reads it (text after the number
// is ignored); false when there is none or it does not fit.
bool parseInt(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// The first maxKeyLength bytes of text.
String cutKey(const char* text) {
    std::string cut(text, ::strnlen(text, maxKeyLength));
    return String(cut.c_str());
}

// Names of the "set..." commands that only switch an option on, with the option they set.
struct FlagCommand {
    const char* name;
    bool ConnectionOptions::*option;
};

const FlagCommand flagCommands[] = {
    {"setBlankTOC", &ConnectionOptions::blankTOC},
    {"setBurnOffline", &ConnectionOptions::burnOffline},
    {"setCloseCD", &ConnectionOptions::closeCD},
    {"setDAO", &ConnectionOptions::dao},
    {"setDVDVideo", &ConnectionOptions::dvdVideo},
    {"setFormat", &ConnectionOptions::format},
    {"setHFS", &ConnectionOptions::hfs},
    {"setHideContents", &ConnectionOptions::hideContents},
    {"setJoliet", &ConnectionOptions::joliet},
    {"setLaserOff", &ConnectionOptions::laserOff},
    {"setRejectEmptyCD", &ConnectionOptions::rejectEmptyCD},
    {"setRejectWithoutUserID", &ConnectionOptions::rejectWithoutUserID},
    {"setRockRidge", &ConnectionOptions::rockRidge},
};

}  // namespace

void commandSetFlag(Server& connection) {
    for (const FlagCommand& flag : flagCommands) {
        if (strcasecmp(flag.name, connection.commandWord()) == 0) {
            connection.options.*flag.option = true;
            connection.ok("%s", "");
            return;
        }
    }
    // Only reached when the table names a word this list lacks.
    throw new Exception("unknown command");
}

void commandSetShowCdrecord(Server& connection) {
    connection.showCdrecord = true;
    connection.ok("%s", "");
}

void commandSetShowMkisofs(Server& connection) {
    connection.showMkisofs = true;
    connection.ok("%s", "");
}

void commandResetOptions(Server& connection) {
    connection.options.reset();
    connection.ok("%s", "");
}

void commandSetAcceptKey(Server& connection) {
    if (connection.argCount != 1) throw new Exception("setAcceptKey <key>");
    connection.options.acceptKey = cutKey(connection.argument(1));
    connection.ok("%s", "");
}

void commandSetWriteProtection(Server& connection) {
    if (connection.argCount != 1) throw new Exception("setWriteProtection <key>");
    connection.options.writeProtectionKey = cutKey(connection.argument(1));
    connection.ok("%s", "");
}

void commandSetVolumeID(Server& connection) {
    if (connection.argCount != 1) throw new Exception("setVolumeID <ID>");
    connection.options.volumeID = cutKey(connection.argument(1));
    connection.ok("%s", "");
}

void commandSetBootImage(Server& connection) {
    if (connection.argCount != 1) throw new Exception("setBootImage <filename>");
    const char* name = connection.argument(1);
    checkClientPath(name);
    while (*name == '/') name++;
    connection.options.bootImage.assign(name);
    connection.ok("%s", "");
}

void commandSetCopies(Server& connection) {
    int copies = 0;
    if (connection.argCount != 1 || !parseInt(connection.argument(1), copies) || copies < 1 ||
        copies > connection.settings()->maxCopies) {
        throw new Exception("missing or invalid argument");
    }
    connection.options.copies = copies;
    connection.ok("%s", "");
}

void commandSetSpeed(Server& connection) {
    int speed = 0;
    if (connection.argCount != 1 || !parseInt(connection.argument(1), speed)) {
        throw new Exception("missing or invalid argument");
    }
    int maxSpeed = connection.settings()->maxSpeed;
    connection.options.speed = speed < maxSpeed ? speed : maxSpeed;
    connection.ok("%s", "");
}

void commandSetMedium(Server& connection) {
    if (connection.argCount != 1) {
        throw new Exception(
            "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%%20DL]");
    }
    String medium(connection.argument(1));
    if (medium.equals("DVD+R DL")) medium.assign("DVD+R_DL");
    // CDs every writer can do; any other medium must be one the server can write.
    if (!medium.equals("CD-R") && !medium.equals("CD-RW")) {
        connection.requireFeature(medium.cStr());
    }
    connection.options.medium = medium;
    connection.ok("%s", "");
}

void commandSetOverburn(Server& connection) {
    connection.options.overburn = connection.settings()->flag("overburnSupport");
    connection.ok("%s", "");
}

void commandSetProjectInfo(Server& connection) {
    if (connection.argCount != 4) {
        throw new Exception("setProjectInfo <from> <to> <label> <contents>");
    }
    connection.options.projectFrom.assign(connection.argument(1));
    connection.options.projectTo.assign(connection.argument(2));
    connection.options.projectLabel.assign(connection.argument(3));
    connection.options.projectContents.assign(connection.argument(4));
    connection.ok("%s", "");
}

void commandSetVerify(Server& connection) {
    if (connection.settings()->number("verify") <= 0) throw new Exception("not supported");
    connection.options.verify = true;
    connection.ok("%s", "");
}

void commandSetWaitForEmptyCD(Server& connection) {
    connection.options.acceptKey.assign("");
    connection.options.waitForEmptyCD = true;
    connection.ok("%s", "");
}

void commandSystem(Server& connection) {
    if (connection.argCount >= 1) connection.systemName.assign(connection.argument(1));
    if (connection.argCount >= 2) connection.systemVersion.assign(connection.argument(2));
    connection.ok("%s", "");
}

void commandUser(Server& connection) {
    if (connection.argCount >= 1 && strcasecmp(connection.argument(1), "noID") != 0) {
        connection.clientUserKey.assign(connection.argument(1));
    }
    if (connection.argCount >= 2) connection.clientUserName.assign(connection.argument(2));
    // An anonymous client is known by what it tells about itself; a login replaces this.
    if (connection.userId.equals(Server::unknownText)) {
        String id(connection.systemName);
        if (!connection.clientUserKey.equals(Server::unknownText)) {
            id.append("-").append(connection.clientUserKey);
        }
        id.append("-").append(connection.clientUserName);
        connection.userId = id;
    }
    connection.ok("%s", "");
}

void commandClient(Server& connection) {
    connection.ok("%s", "");
}

void commandVm(Server& connection) {
    connection.ok("%s", "");
}
