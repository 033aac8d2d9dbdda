// The options a client sets for its next job: one record per connection, reset by
// "resetOptions", "newSession" and "openSession".
#pragma once

#include "foundation/String.h"

struct ConnectionOptions {
    ConnectionOptions() { reset(); }

    // Back to the reset values; protocolVersion is kept, and the defaults of closeCD, joliet
    // and rockRidge depend on it (on for protocol version 1).
    void reset();

    int protocolVersion = 1;    // set by "setProtocol"; selects the argument encoding
    String acceptKey;           // owner key a written disc may carry (at most 32 characters)
    bool blankTOC;              // start the disc anew
    String bootImage;           // boot image inside the session, without leading "/"
    bool burnOffline;           // the job goes on without the client
    bool closeCD;               // close the disc after writing
    int copies;                 // number of discs to write
    bool dao;                   // disc-at-once writing
    bool dvdVideo;              // write a DVD-Video disc when VIDEO_TS is present
    bool format;                // format a rewritable DVD before writing
    bool hfs;                   // add an HFS tree to the image
    bool hideContents;          // hide the contents from the status pages
    bool joliet;                // add Joliet names to the image
    bool laserOff;              // simulated write only
    String medium;              // requested medium ("CD-R", "DVD+R_DL", ...), "" = any
    bool overburn;              // write beyond the nominal capacity
    bool rejectEmptyCD;         // refuse a blank disc
    bool rejectWithoutUserID;   // refuse a disc that carries no owner key
    bool rockRidge;             // add Rock Ridge attributes to the image
    int speed;                  // write speed, 0 = the default speed
    bool verify;                // verify the disc after writing
    String volumeID;            // volume label (at most 32 characters)
    bool waitForEmptyCD;        // wait for a blank disc
    String writeProtectionKey;  // owner key written into the disc label (at most 32)
    String writer;              // writer label the client asked for, "" = any
    String projectFrom;         // project info for the status pages and the job record
    String projectTo;
    String projectLabel;
    String projectContents;
};
