// Writer and reader detection: finds the CD/DVD drives the server can use (the kernel's IDE
// list, "cdrecord -scanbus" or the `devices` setting), asks cdrecord for each drive's inquiry
// data and capabilities, names and numbers the drives, creates their per-writer items and fills
// the writer records of the configuration it is given.
//
// Per-writer items are named "device." + model text + "-" + n + "." + suffix. A value the
// configuration file gives for such an item stays in force: detection only changes the default
// of an item that exists. Items are never removed, so a writer that comes back finds its own.
// Runs only inside a reload (no command connection open); not thread-safe.
#pragma once

#include "config/WriterRecord.h"
#include "foundation/String.h"

class Config;

// Rebuilds the writer table of config from scratch (called by Config::reload). Throws
// Exception: the first error of a writer ends detection; no writer at all gives "Cannot
// autodetect a writer." or "Error running \"cdrecord -scanbus\"" with a help that suggests
// what to do.
void detectWriters(Config& config);

// Whether the detection of the latest reload found no writer at all. Pages that would reload
// to retry a failed configuration take this as the answer until the next reload: the search
// (cdrecord -scanbus and the drive queries) takes seconds when no drive is attached. Reset at
// the start of every reload (forgetNoWriterFound).
bool noWriterFound();
void forgetNoWriterFound();

// Adds the drive at device (cdrecord's "dev=") with its raw device file as the next writer of
// config. Returns its index, or -1 when the table is full or the raw device is mounted. Throws
// when cdrecord's inquiry or capability query fails.
int addWriter(Config& config, const char* device, const char* rawDevice);

// Vendor, product and revision of the drive, separated by single blanks (cdrecord as config
// has it). Throws "Error running cdrecord dev=" + device + " -inq" when cdrecord does not end
// with status 0.
String getInquiry(const Config& config, const char* device);

// Runs "cdrecord -scanbus" and adds every SCSI drive it lists to config; returns cdrecord's
// exit status.
int cdrecordScanbus(Config& config);

// ---- the parts of the rules above, for their tests ----------------------------------------

// The bus address of a -scanbus line: after leading blanks and control characters, the first
// character and the digits and commas that follow it; valid only with exactly two commas.
bool scanbusAddress(const char* line, String& address);
// The quoted value of an inquiry line beginning with "Vendor_info", "Identification" (wodim),
// "Identifikation" (cdrtools) or "Revision", without trailing blanks. False for other lines.
bool inquiryValue(const char* line, String& value);
// The model text of an inquiry: the text before its last blank (the whole text when there is
// none after the first character), keeping only characters above blank other than "=".
String writerModelText(const char* inquiry);
// The writable media of a record ("CD-R, CD-RW, DVD+R DL"), or "-" for none or writer number 0.
String writerMediaList(const WriterRecord& writer);
