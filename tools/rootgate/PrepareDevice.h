// "prepareDevice": gives the calling user read and write access to the node of a CD/DVD drive.
#pragma once

// Gives the user uidText (decimal; it must be the caller's real uid) ownership of device and
// read/write permission for the owner. Acts only on CD/DVD drives: block devices of the SCSI
// CD-ROM driver (major 11) and SCSI generic nodes (major 21) whose device type is 5 (CD-ROM),
// whose opened node lies below "/dev" (symbolic links followed with the caller's rights, the
// place read back from the open descriptor). With allowPlainFile (only offered when the gate
// is not set-user-id) a regular file anywhere is accepted too, for simulated drives. Returns a gate
// exit status and reports what it did or why it refused.
int prepareDevice(const char* device, const char* uidText, bool allowPlainFile);
