// Small pieces that several writing jobs share: running a step whose failure does not matter
// (an eject or a table-of-contents read after the real work), the gracetime setting the
// cdrecord runs pass on, what a table-of-contents run proves, the evidence of a writing cdrecord
// run and its error, and the test whether a job's client has gone.
#pragma once

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "jobs/ToolEvidence.h"

class Cdrecord;
class ConfigSnapshot;
class Server;

// Runs action; an Exception it throws is dropped.
template <typename Action>
void ignoreErrors(Action action) {
    try {
        action();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
}

// What a cdrecord "-toc" run says about a CD: 0 a written disc (exit status 0 and a table with
// its track lines), 1 a blank disc (no table, cdrecord's own "Cannot read TOC" report and its
// error status), -1 nothing (a crash, garbage, silence): then the disc must not be touched.
int tocState(int result, bool tableRead, bool cannotReadReported);

// The gracetime setting of settings, when the configuration file sets another value than the
// default (cdrecord is only told then); value gets it.
bool gracetimeChanged(const ConfigSnapshot& settings, int& value);

// Follows one line of a writing cdrecord run: a "Total bytes read/written" line proves a whole
// track; every line that is neither progress nor the grace countdown goes into tail.
void noteEvidence(const Cdrecord& cdrecord, const char* line, bool& trackWritten, ToolTail& tail);
// The error of a cdrecord run that failed without a SCSI error, or ended well without proof of
// its work: "unknown cdrecord error: <its last line>" (or "no output"), with the result.
std::string cdrecordFailure(int result, const ToolTail& tail);

// The text of a "HINT" progress line: "percentDone " + the percent ("%f" for a fraction).
std::string percentDoneText(double percent);
std::string percentDoneText(int percent);

// Whether the client of a connection has gone (its end of the socket is closed or broken). A
// connection that burns offline has no client to lose.
bool clientHasLeft(Server& connection);
// Ends a job whose client has gone, at a point where stopping harms no disc: throws Exception
// "the client has left".
void stopIfClientLeft(Server& connection);
