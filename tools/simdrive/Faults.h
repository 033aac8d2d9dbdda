// The queue of injected faults of a drive ("faults" in the drive's folder, one a line).
// A line is "KIND[:TOOL] [ARGS...]"; TOOL limits the fault to one tool ("cdrecord", "growisofs",
// "readcd", "dvd+rw-mediainfo", "dvd+rw-format", "cdrdao", "mkisofs"). Each fault is consumed when
// it fires; "notready N" fires N times.
// Kinds, by the moment they fire:
//   at the start of a run: hang [SECONDS], crash, noopen
//   when a tool asks whether the unit is ready: nomedium, notready [N]
//   when writing starts: pca, sense KEY CODE QUAL [TEXT...], underrun, writeerror, corrupt,
//                        maynotfit, hangwrite [SECONDS], verifydiff (same as corrupt),
//                        highspeed (medium too fast for the writer), reload (the drive asks for
//                        the disc to be reloaded and waits for a key)
//   when cdrecord reads the table of contents (-toc): toccrash (killed by SIGSEGV after the
//                        first line), tocgarbage (lines that are no table, exit status 0),
//                        tochang [SECONDS] (silent first, default an hour, then the table)
// Untrusted input: the faults file; unknown kinds are refused by addFault and skipped on reading.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct Fault {
    std::string kind;
    std::string tool;               // "" = any tool
    std::vector<std::string> args;  // words after the kind
};

namespace faults {

// Adds a fault line to the drive's queue; false (with a message) when the line is not valid.
bool add(int drive, const std::string& line, std::string* message);
std::vector<std::string> list(int drive);
void clear(int drive);
// Takes the first queued fault of one of the kinds that applies to the tool; false when none.
bool take(int drive, const std::string& tool, const std::vector<std::string>& kinds, Fault* fault);

// Handles the faults that fire at the start of a run (hang and crash act here and do not return
// to the tool); returns true when the device must fail to open.
bool atRunStart(int drive, const std::string& tool);

// Ends the tool as a crash does: killed by SIGSEGV, without a core file.
[[noreturn]] void crash();

// Sleeps for the fault's SECONDS argument (default an hour) without any output.
void stall(const Fault& f);

}  // namespace faults
}  // namespace sim
