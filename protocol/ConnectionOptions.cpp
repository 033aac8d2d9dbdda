// Reset of the per-connection options record. No untrusted input; cannot fail.
#include "protocol/ConnectionOptions.h"

// Puts every option except protocolVersion back to its start value. The constructor relies on it:
// the bool and int fields set here have no initializer of their own, so a field added without a
// line here starts indeterminate.
void ConnectionOptions::reset() {
    bool firstProtocol = protocolVersion == 1;
    acceptKey.assign("");
    blankTOC = false;
    bootImage.assign("");
    burnOffline = false;
    closeCD = firstProtocol;
    copies = 1;
    dao = false;
    dvdVideo = false;
    format = false;
    hfs = false;
    hideContents = false;
    joliet = firstProtocol;
    laserOff = false;
    medium.assign("");
    overburn = false;
    rejectEmptyCD = false;
    rejectWithoutUserID = false;
    rockRidge = firstProtocol;
    speed = 0;
    verify = false;
    volumeID.assign("");
    waitForEmptyCD = false;
    writeProtectionKey.assign("");
    writer.assign("");
    // The project texts go back to "-", not to an empty string like the other texts.
    projectFrom.assign("-");
    projectTo.assign("-");
    projectLabel.assign("-");
    projectContents.assign("-");
}
