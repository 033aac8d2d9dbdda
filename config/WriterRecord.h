// One detected CD/DVD writer, as writer detection fills it in. At most `maxWriters` records live
// in Config, in the order of the writer slots.
#pragma once

#include "foundation/String.h"

struct WriterRecord {
    static constexpr int maxWriters = 20;

    String device;  // what cdrecord gets as "dev=": a SCSI address "b,t,l" or an IDE device path
    String name;    // "device." + model text (blanks removed) + "-" + number; prefix of its items
    String rawDevice;  // the device file the server opens and checks itself
    String imageFile;  // spoolDir + "/cdimage" + index + ".iso"
    String inquiry;    // vendor, product and revision from cdrecord, separated by single blanks
    String media;      // writable media names separated by ", ", or "-"
    // Read with Config::getWriterInt; all 0 when the writer number is below 1.
    int no = 1;    // writer number shown to clients
    int CD = 0;    // reading speed for CDs
    int CD_R = 0;  // highest write speed per medium; 0 or less: medium not offered
    int CD_RW = 0;
    int DVD = 0;  // reading speed for DVDs
    int DVD_R = 0;
    int DVD_RW = 0;
    int DVDplusR = 0;
    int DVDplusRW = 0;
    int DVD_RAM = 0;
    int DVDplusR_DL = 0;
};
