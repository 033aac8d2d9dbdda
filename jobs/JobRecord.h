// The record of one finished copy of a writing job: a line in the job history file
// logDir/sessions (read again at start-up for the status pages), a notice mail to the
// administrator when the copy failed, an entry of the status history and a line about the
// medium in logDir/CDinfos. The texts are built from plain inputs so that they can be tested.
// Untrusted input: the user id, project texts and result (written as single words of the
// history file, historyWord::of: blanks as "_", control characters escaped, so no text can
// split or add a line; the mail body goes to the mail program's standard input, never into its
// arguments). Failures: a history file that cannot be opened skips the whole record; a failing
// mail is not reported.
#pragma once

#include <ctime>
#include <string>
#include <utility>

#include "config/ConfigSnapshot.h"

class Server;

struct JobRecordInputs {
    time_t now = 0;               // when the record is written
    time_t sessionStartTime = 0;  // when the connection opened its session
    time_t jobStartTime = 0;      // when the job started
    time_t slotJobTime = 0;       // when the writer's last tool run started
    std::string userId;
    // From the writer's medium record.
    int totalBlocks = 0;
    int freeBlocks = 0;
    int remainingBlocks = 0;
    int sectorSize = 2048;
    int erasable = 0;
    int manufacturerIndex = -2;
    int writeSpeed = 1;
    std::string kind;    // "S", "A", "I", with "D" appended for a DVD
    std::string result;  // "OK" or the error message
    bool askForProjectInfo = false;
    std::string project[4];    // from, to, label, contents
    long long sessionKB = -1;  // size of the uploaded session, -1 when the job had none (copy)
};

// KB written: (free - remaining) * (sectorSize / 512) / 2, or 0 when free is not above remaining.
long long kbWritten(int freeBlocks, int remainingBlocks, int sectorSize);
// "hh:mm:ss" of a duration, hours modulo one day; a negative duration counts as 0.
std::string durationText(long long seconds);
// The KB the record shows: what the medium record says was written for a successful copy (or
// a job without a session), the size of the upload for a failed one.
long long recordedKB(const JobRecordInputs& in);
// The history line, with its "\n".
std::string historyLine(const JobRecordInputs& in);
// The CDinfos line, with its "\n".
std::string cdInfosLine(const JobRecordInputs& in);
// The body of the failure notice (one line).
std::string noticeBody(time_t connectionStart, const JobRecordInputs& in);

// Where the entry of the status history goes: the status pages' history ring installs itself
// here when it is created (web/History.cpp). Null (the default): the entry is dropped.
using StatusHistorySink = void (*)(const char* date, const char* time, const char* user,
                                   long long kb, const char* result, const char* const* project);
void setStatusHistorySink(StatusHistorySink sink);

// Writes the record into logDir: the history line (nothing at all when the history file cannot
// be opened), the notice to mailTo (empty: none) through mailProgram when the result is not
// "OK", the status history entry (user shown as historyUser) and the CDinfos line. Serialised
// by the process-wide job-record lock. Returns false when the history file could not be opened.
bool writeJobRecordFiles(const std::string& logDir, const JobRecordInputs& in,
                         time_t connectionStart, const std::string& historyUser, const char* mailTo,
                         const char* mailProgram);

// The record of each finished copy of one job on one writer, built from the connection's
// session, user and project texts, the writer's medium record and the job's settings.
class JobRecord {
public:
    // The copies of connection's job (started at jobStartTime, with the settings it took then)
    // on the writer of slotIndex. connection (not owned) must outlive the object.
    JobRecord(Server& connection, int slotIndex, ConfigSnapshotPtr settings, time_t jobStartTime)
        : connection(connection),
          slotIndex(slotIndex),
          settings(std::move(settings)),
          jobStartTime(jobStartTime) {}

    // History line, notice mail on failure, status history and medium line of one copy of kind
    // ("S", "A", "I", "C", with "D" for a DVD) with result ("OK" or the error message).
    void writeJobRecord(const char* kind, const char* result);

private:
    Server& connection;
    int slotIndex;
    ConfigSnapshotPtr settings;
    time_t jobStartTime;
};
