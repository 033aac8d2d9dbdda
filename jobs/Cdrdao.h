// One run of cdrdao (the disc copy): its output lines are turned into the copy's progress
// (MB written of MB total, buffer fill) and into the medium record's note that track 1 of the
// source is a data track. Also keeps the first "ERROR: " line as the text of a failed run.
// Untrusted input: the tool's output lines. Failure: never throws from examineLine; a failed
// run shows only in the result, which the copy job checks.
#pragma once

#include "config/ToolPath.h"
#include "foundation/Process.h"
#include "protocol/MediumRecord.h"

class Cdrdao : public Process {
public:
    // Characters kept of the first error line.
    static constexpr int errorTextLength = 200;

    // program is the path from toolPath("cdrdao"); medium (may be null, not owned) is the
    // writer's medium record and must outlive this object.
    Cdrdao(const char* program, MediumRecord* medium);
    ~Cdrdao() override = default;

    // The next line from the base class, examined by examineLine; null at end of output.
    const char* readLine(int timeoutSeconds) override;
    // Applies the rules to one line; progress seen is reset for every line.
    void examineLine(const char* line);

    // The line just read was a progress line.
    bool isProgressSeen() const { return progressSeen != 0; }
    int getBufferFill() const { return bufferFill; }
    int getWrittenMB() const { return writtenMB; }
    int getTotalMB() const { return totalMB; }
    // The text after "ERROR: " of the first such line (cut to errorTextLength), or null.
    const char* getErrorText() const { return errorText.length() > 0 ? errorText.cStr() : nullptr; }
    MediumRecord* getMedium() const { return medium; }

private:
    void progress(int values, int written, int total, int buffer);
    void noteError(const char* line);

    int progressSeen = 0;  // 1 when the line just read was a progress line
    MediumRecord* medium;  // the writer's medium record (not owned), may be null
    int bufferFill = 0;    // fifo fill of the last progress line, percent
    int writtenMB = 0;     // MB written so far
    int totalMB = 0;       // MB to write in all
    String errorText;      // first "ERROR: " text; "" while none
};
