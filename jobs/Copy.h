// The disc copy ("burnCopy"): the master disc in a reading drive is copied to a writer, with
// cdrdao or cdrecord for CDs and with growisofs (the DVD class) for DVDs. The copy job holds two
// writer slots in one thread: the source drive's slot is kept aside (its index in the
// connection's DVD part), so that the medium inspection and the tray runs, which work on the
// calling thread's slot, always mean the writer.
#pragma once

#include <string>
#include <vector>

class Server;

// The cdrdao copy on the calling thread's writer from the drive of slot sourceSlot; the
// progress goes to both slots. Throws cdrdao's first error text, or "cdrdao failed".
void run_cdrdaoCopy(Server& connection, int sourceSlot);
// The same with cdrecord reading the master through the source drive's raw device ("-isosize").
// Throws the first failed command's text or "unknown cdrecord error".
void run_cdrecordCopy(Server& connection, int sourceSlot);

// The arguments of the cdrdao copy after the program: "copy", "-n", the words of cdrdaoArgs
// with its first "${ID}" replaced by writerIndex, "--simulate" when simulate, "--speed" speed,
// "-v" "2", "--source-device" sourceDevice, "--device" writerDevice.
std::vector<std::string> cdrdaoCopyArgs(const std::string& cdrdaoArgs, int writerIndex,
                                        bool simulate, int speed, const std::string& sourceDevice,
                                        const std::string& writerDevice);
