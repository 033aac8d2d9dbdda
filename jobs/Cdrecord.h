// One run of cdrecord whose output lines are turned into state while they pass: the medium's
// block counts and properties (into the writer's medium record), the SCSI sense data per
// command, the tray and medium presence, the write progress and fifo fill, the moment of
// fixation with its expected duration, and the conditions that must stop the run before
// anything is written ("may not fit", "restartWithoutMulti").
// Untrusted input: the tool's output lines (any bytes, at most one LineReader line each).
// Failure: readLine throws Exception for the conditions that end the run; before "may not fit"
// and "restartWithoutMulti" the child is stopped with SIGTERM and reaped.
#pragma once

#include "config/ConfigSnapshot.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"
#include "jobs/SenseTable.h"
#include "protocol/MediumRecord.h"

// The run was stopped before writing because the disc could not take another session after this
// one; the job writes again as a single session. Its text is "restartWithoutMulti".
class NoRoomForAnotherSession : public ToolFailure {
public:
    NoRoomForAnotherSession() : ToolFailure("%s", "restartWithoutMulti") {}
};

// The first command that failed in the run reported a power calibration area error (sense code
// 0x73, qualifier 0x03); the job ejects, loads and writes again. The text is cdrecord's.
class PowerCalibrationError : public ToolFailure {
public:
    explicit PowerCalibrationError(const String& text) : ToolFailure(text) {}
};

class Cdrecord : public Process {
public:
    // What the line just read was.
    enum LineKind { otherLine = 0, blocksLine = 1, progressLine = 2 };

    static constexpr int initialFixationSeconds = 150;
    // Remaining blocks at or below which a multi-session write cannot hold the next session's
    // lead-in and lead-out (11250 blocks); the job then writes once more as a single session.
    static constexpr int multiSessionReserveBlocks = 11250;

    // cdrecord (toolPath "cdrecord") for writer writerIndex of the job's settings with
    // "dev=<device>" as its first argument. medium (may be null, not owned) is the writer's medium
    // record and must outlive this object. Throws the tool path lookup errors, or Exception
    // "Internal error: invalid writer <n>" for an index outside the settings' writer records.
    Cdrecord(const ConfigSnapshot& settings, int writerIndex, MediumRecord* medium);
    // The given program with no argument yet: for callers that compose the whole argument list
    // themselves (and for tests that replay captured output).
    Cdrecord(const char* program, MediumRecord* medium);
    ~Cdrecord() override = default;

    // The next line from the base class, examined by examineLine; null at end of output.
    const char* readLine(int timeoutSeconds) override;
    // Applies the first matching rule of the rule list to one line. Throws Exception
    // "can't read first writable address", "may not fit", NoRoomForAnotherSession,
    // "Hardware error. Try again!" or "Trying to use high speed medium on low speed writer.".
    void examineLine(const char* line);

    // --- queries of the jobs and the medium inspection ---
    // The readable error of the first command that got sense data in this run (may be "");
    // without failed command "may not fit" when that was detected, else null.
    const char* getFirstFailedText() const;
    // That first failed command reported a power calibration area error.
    bool firstFailureIsPowerCalibration() const { return powerCalibrationFailed; }
    // Progress pair: MB written of all tracks (complete ones plus the one in progress), and the
    // sum of the track sizes announced.
    int getWrittenMB() const;
    int getTotalMB() const { return totalMB; }
    int getFifoFill() const { return fifoFill; }
    int getLineKind() const { return lineKind; }
    // TEST UNIT READY (code 0) completed at least once.
    bool isUnitReady() const;
    // TEST UNIT READY reported "becoming ready" (code 4, qualifier 1).
    bool isBecomingReady() const;
    // TEST UNIT READY reported that no medium is present (code 0x3A).
    bool isMediumNotPresent() const;
    bool isNoSuchDevice() const { return noSuchDevice != 0; }
    bool isTrayClosed() const { return trayState == 0; }
    // No medium was reported and the tray is open.
    bool isNoMediumTrayOpen() const { return noMedium != 0 && trayState == 1; }

    int getFirstFailedCommand() const { return firstFailedCommand; }
    int getLastFailedCommand() const { return lastFailedCommand; }
    int getCurrentCommand() const { return currentCommand; }
    int getSenseKey() const { return senseKey; }
    int getSenseCode() const { return senseCode; }
    int getSenseQualifier() const { return senseQualifier; }
    bool cannotReadTOC() const { return cannotReadTOCFlag != 0; }
    bool cannotReadSessionOffset() const { return cannotReadSessionOffsetFlag != 0; }
    bool isFixating() const { return fixating != 0; }
    bool mayNotFitDetected() const { return mayNotFit != 0; }
    bool hasNoMedium() const { return noMedium != 0; }
    int getTrayState() const { return trayState; }  // -1 unknown, 0 closed, 1 open
    int getCompletedMB() const { return completedMB; }
    int getCurrentTrackMB() const { return currentTrackMB; }
    int getEstimatedFixationSeconds() const { return estimatedFixationSeconds; }
    // Set by the job when the user allows overburning: "may not fit" is then not an error.
    void setOverburnAllowed(int allowed) { overburnAllowed = allowed; }
    int getOverburnAllowed() const { return overburnAllowed; }
    const SenseTable& getCommands() const { return commands; }
    MediumRecord* getMedium() const { return medium; }

private:
    void blocks(int total, int current, int remaining);
    void commandIssued(unsigned int code);
    void commandFinished();
    void lastChance();
    void modeSense(unsigned int value);
    void senseCodeLine(const char* line, unsigned int code, unsigned int qualifier);
    void startOfWriting(const char* line, int speed);
    void trackProgress(int values, int written, int size, int fifo);

    SenseTable commands;                  // last sense seen per command
    int firstFailedCommand = -1;          // code of the first command that got sense data
    bool powerCalibrationFailed = false;  // it got sense code 0x73, qualifier 0x03
    int currentCommand = -1;              // code of the last "CDB:" line; -1 when above 255
    int lastFailedCommand = -1;           // code of the latest command that got sense data
    int senseKey = 0;                     // value of the last "Sense Key:" line
    int senseCode = 0;                    // additional sense code of the last "Sense Code:" line
    int senseQualifier = 0;               // its qualifier
    int cannotReadTOCFlag = 0;            // cdrecord cannot read the table of contents
    int cannotReadSessionOffsetFlag = 0;  // cdrecord cannot read the multi-session offset
    int fixating = 0;                     // a line starting with "Fixating..." was seen
    int mayNotFit = 0;                    // data may not fit and overburning is not allowed
    int noMedium = 0;                     // TEST UNIT READY said no medium is present
    int trayState = -1;                   // -1 unknown, 0 closed, 1 open
    int lineKind = otherLine;             // kind of the line just read
    MediumRecord* medium;                 // the writer's medium record (not owned), may be null
    int fifoFill = 0;                     // fifo percentage of the last progress line
    int completedMB = 0;                  // sum of the sizes of the tracks written completely
    int currentTrackMB = 0;               // MB written of the track in progress
    int totalMB = 0;                      // sum of all track sizes announced
    int overburnAllowed = 0;              // the user allows overburning
    int estimatedFixationSeconds = initialFixationSeconds;  // expected fixation duration
    int noSuchDevice = 0;                                   // cdrecord reported "No such device"
};
