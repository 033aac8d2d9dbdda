// The tray and bus runs of one writer, named by its slot index: every job that writes, copies or
// blanks a disc uses them (the connection's ejectMedium/ejectNow/loadMedium/resetScsi forward
// here with the calling thread's slot).
#pragma once

// Opens the tray unless it is open and empty already; throws "Cannot open tray" with a help link.
void ejectMedium(int slotIndex);
// Opens the tray; the result is ignored.
void ejectNow(int slotIndex);
// Closes the tray; the result is ignored.
void loadMedium(int slotIndex);
// The root gate's SCSI reset for a writer on scd0, then up to 30 queries until the device
// answers again. Nothing for other devices.
void resetScsi(int slotIndex);
