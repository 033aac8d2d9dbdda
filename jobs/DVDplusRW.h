// The connection class that adds DVD writing: the test that a requested DVD medium can be
// written at all, DVD blanking and the DVD write (growisofs, dvd+rw-format, dvd+rw-mediainfo).
#pragma once

#include "foundation/String.h"
#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket);
    ~DVDplusRW() override;

    // Returns when media of type name can be written: DVDSupport is on and some writer writes
    // that type. Throws name + " support disabled!" or "No " + name + " writer available!".
    void requireFeature(const char* name) override;
    // DVD-RW and DVD+RW media are blanked here; every other medium as a CD.
    void run_cdrecordBlank(const char* mode) override;
    void burnDVD() override;
};

// The DVD types at least one writer can write, in writer order and within a writer in the order
// DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, each once, separated by ", ".
String getSupportedMedia();
