// "-scsi": lets the SCSI layer find its devices again after a drive stopped answering.
#pragma once

// Asks every SCSI host adapter to rescan all its channels, targets and units (writes "- - -"
// to /sys/class/scsi_host/hostN/scan), so a writer that dropped off the bus is found again.
// Takes no input. Returns gateOk when at least one host was rescanned, gateRefused otherwise.
int resetScsi();
