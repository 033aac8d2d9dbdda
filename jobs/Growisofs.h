// The reading of growisofs' output during a DVD write: twelve line rules, tested in a fixed
// order, that turn its error lines into failures, its status lines into stages (tray reloaded,
// disc being closed), and the progress of growisofs and of the mkisofs it runs into percentages,
// written amounts and the capacity line. Plain state, so that every rule can be tested without
// a drive; the DVD write (jobs/DvdWriting.cpp) applies the effects to the connection and slot.
// Also the progress lines of dvd+rw-format and of a blanking run.
// Untrusted input: the tool's output lines (only compared with fixed markers and scanned for
// numbers; a line is never used as a format). Failures: Exception thrown by handleLine for the
// rules that end a run and by checkResult for a failed run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/Exception.h"
#include "jobs/ToolEvidence.h"

// growisofs could not open the writer ("unable to open <device>"): worth another run.
class DeviceUnavailable : public ToolFailure {
public:
    explicit DeviceUnavailable(const String& text) : ToolFailure(text) {}
};

// What one output line asks the writing job to do, in addition to passing the line on.
struct GrowisofsEffects {
    std::vector<std::string> hints;  // "HINT" texts, in order
    bool reloadDone = false;         // growisofs reloaded the tray itself
    bool fixating = false;           // the disc is being closed: slot state 5, percent 0
    int percentDone = -1;            // new percent of the writer slot, -1 unchanged
    bool mkisofsPercent = false;     // percentDone comes from mkisofs (a copy source shows it too)
    std::vector<std::pair<int, std::string>> logs;  // level and text

    void clear() { *this = GrowisofsEffects(); }
};

class Growisofs {
public:
    // Capacity assumed for a DVD (2048-byte blocks of a single-layer disc).
    static constexpr int dvdBlocks = 2295104;
    // The same for a double-layer DVD+R.
    static constexpr int doubleLayerBlocks = 4173824;
    // The capacity assumed for a medium type of the medium record ("DVD+R_DL", ...).
    static int capacityBlocks(const std::string& mediumType);
    static constexpr int readTimeoutSeconds = 120;
    // Closing a disc can take minutes without a line.
    static constexpr int closingTimeoutSeconds = 300;

    // rawDevice is named in the "unable to open" error. The blocks start at the capacity of the
    // disc: total = free = remaining = capacity.
    explicit Growisofs(const std::string& rawDevice, int capacity = dvdBlocks);

    // Tests line against the rules and adds their effects. Throws DeviceUnavailable "unable to
    // open " + device (the writer could not be opened: worth another run), the whole line for a
    // fatal
    // ":-(" line with "aborting..." and for the advice to use -Z.
    void handleLine(const char* line, GrowisofsEffects& effects);

    // The disc is being closed: the longer time-out applies, and a time-out ends the run as
    // finished.
    bool isClosing() const { return closing; }
    int timeoutSeconds() const { return closing ? closingTimeoutSeconds : readTimeoutSeconds; }
    const std::string& getKeptError() const { return keptError; }

    // "capacity " + 2 x total + " " + 2 x free + " " + 2 x remaining (KB).
    std::string capacityText() const;
    // "blocks0 = total, blocks1 = free, blocks2 = remaining".
    std::string blocksText() const;

    // The run showed that it wrote: growisofs' closing "builtin_dd:" line, the disc being
    // closed, or mkisofs' "extents written".
    bool hasWritten() const;
    // The result of the run: success is result 0 with the lines that show the write (any exit
    // status 0 for a dry run). Otherwise a kept error line throws "growisofs [" + the error +
    // "]", result 1 "growisofs failed", any other result (a signal, another status, or 0
    // without proof) "growisofs failed (<result>): <last lines>" or "growisofs wrote nothing
    // (exit status 0): <last lines>". A run the job stopped itself while the disc was being
    // closed is the job's to judge (the data is on the disc by then).
    void checkResult(int result, bool dryRun) const;
    const ToolTail& getTail() const { return tail; }

    int totalBlocks;
    int freeBlocks;
    int remainingBlocks;
    int extentsWrittenKB;  // from mkisofs' "extents written" line, -1 before

private:
    void numberRules(const char* line, GrowisofsEffects& effects);

    std::string rawDevice;
    std::string keptError;  // the last ":-(", ":-[" or "FATAL:" message
    double zeroPoint;       // mkisofs percentage that counts as 0 (first after " -C ")
    bool closing;
    bool ddFinished;  // growisofs' "builtin_dd: ... out" line at the end of the data
    ToolTail tail;    // the last lines that are no progress
};

// The percentage of a "* formatting" progress line of dvd+rw-format: "* formatting 12.3%" (one
// line per update) or "* formatting .12.3%" (the first mark followed by the value redrawn in
// place with backspaces, as the line reader delivers it). False for other lines.
bool dvdFormatPercent(const char* line, double& percent);

// A growisofs progress line "done/total ..." with a total of at least 1024 bytes: the percent
// (done / 1024 * 100) / (total / 1024) and the bytes done. False for other lines.
bool growisofsProgress(const char* line, long long& percent, long long& done);
