// The job record of a finished copy. Untrusted input: user id, project texts and the result text
// (each written as one word of the history file; the mail program gets them on standard input
// only). Failures: an unopenable history file skips the record; mail and CDinfos failures are
// ignored; setting lookups throw the configuration's Exception before anything is written.
#include "jobs/JobRecord.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/FormattedText.h"
#include "foundation/HistoryWord.h"
#include "foundation/Log.h"
#include "foundation/ServerCounters.h"
#include "foundation/Thread.h"
#include "protocol/ConnectionOptions.h"
#include "protocol/Login.h"
#include "protocol/Server.h"
#include "protocol/ServerTime.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

// One record at a time: the history and CDinfos lines of parallel workers never interleave.
std::mutex jobRecordLock;
std::atomic<StatusHistorySink> statusHistorySink{nullptr};

bool appendTo(const std::string& path, const std::string& line) {
    FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) return false;
    std::fputs(line.c_str(), file);
    std::fclose(file);
    return true;
}

// The monitoring's figures of one written copy: its bytes when it succeeded, and the lowest
// FIFO fill of its writing tool.
void countWrittenJob(const JobRecordInputs& in, int lowestFifoFill) {
    if (strcasecmp(in.result.c_str(), "OK") == 0) {
        theCounters().bytesWritten(1024 *
                                   kbWritten(in.freeBlocks, in.remainingBlocks, in.sectorSize));
    }
    theCounters().lowestFifoFill(lowestFifoFill);
}

}  // namespace

long long kbWritten(int freeBlocks, int remainingBlocks, int sectorSize) {
    if (freeBlocks <= remainingBlocks) return 0;
    return static_cast<long long>(freeBlocks - remainingBlocks) * (sectorSize / 512) / 2;
}

std::string durationText(long long seconds) {
    if (seconds < 0) seconds = 0;
    int hours = static_cast<int>((seconds / 3600) % 24);
    int minutes = static_cast<int>((seconds / 60) % 60);
    return formattedText("%02d:%02d:%02d", hours, minutes, static_cast<int>(seconds % 60));
}

long long recordedKB(const JobRecordInputs& in) {
    // A failed copy wrote nothing worth counting, and what the medium record holds then (the
    // capacity assumed at the start, a plan that did not fit) is no amount of data: the size
    // of the upload is what the job would have written.
    if (in.sessionKB >= 0 && strcasecmp(in.result.c_str(), "OK") != 0) return in.sessionKB;
    return kbWritten(in.freeBlocks, in.remainingBlocks, in.sectorSize);
}

std::string historyLine(const JobRecordInputs& in) {
    std::string user = historyWord::of(in.userId);
    std::string line = formattedText("%s %-20s ", compactTime(in.now).c_str(), user.c_str());
    line.reserve(256);
    line += durationText(in.jobStartTime - in.sessionStartTime) + " ";
    line += durationText(in.now - in.slotJobTime) + " ";
    line +=
        std::to_string(1024 * recordedKB(in)) + " " + in.kind + " " + historyWord::of(in.result);
    if (in.askForProjectInfo) {
        for (const std::string& text : in.project) line += " " + historyWord::of(text);
    }
    line += "\n";
    return line;
}

std::string cdInfosLine(const JobRecordInputs& in) {
    return formattedText("%-4d %4d %4d %14s %2s %6d %6d %6d %2d", in.manufacturerIndex, -1, -1,
                         "unknown", in.erasable ? "RW" : "R", in.totalBlocks, in.freeBlocks,
                         in.remainingBlocks, in.writeSpeed) +
           " " + historyWord::of(in.result) + "\n";
}

std::string noticeBody(time_t connectionStart, const JobRecordInputs& in) {
    return compactTime(connectionStart) + " " + historyWord::of(in.userId) + " " + in.kind + " " +
           historyWord::of(in.result);
}

namespace {

// Sends one notice in a thread of its own: a slow or hanging mail program must hold neither the
// job that failed nor the records of the other writers.
class NoticeMail : public Thread {
public:
    NoticeMail(const char* program, const char* address, std::string body)
        : program(program), address(address), body(std::move(body)) {}
    void run() override { send(); }
    void send() { sendMail(program.c_str(), "CD-Writer-Error", address.c_str(), body.c_str()); }

private:
    std::string program;
    std::string address;
    std::string body;
};

void sendNotice(const char* program, const char* address, std::string body) {
    NoticeMail* mail = new NoticeMail(program, address, std::move(body));
    if (Thread::start(mail)) return;
    // No thread to spare: the notice is still sent, by the job itself.
    std::unique_ptr<NoticeMail> own(mail);
    own->send();
}

}  // namespace

void setStatusHistorySink(StatusHistorySink sink) {
    statusHistorySink.store(sink);
}

bool writeJobRecordFiles(const std::string& logDir, const JobRecordInputs& in,
                         time_t connectionStart, const std::string& historyUser, const char* mailTo,
                         const char* mailProgram) {
    std::lock_guard<std::mutex> guard(jobRecordLock);
    if (!appendTo(Log::joinPath(logDir.c_str(), "sessions"), historyLine(in))) return false;
    if (strcasecmp(in.result.c_str(), "OK") != 0 && mailTo != nullptr && mailTo[0] != '\0') {
        sendNotice(mailProgram, mailTo, noticeBody(connectionStart, in));
    }
    std::string now = compactTime(in.now);
    const char* project[4] = {in.project[0].c_str(), in.project[1].c_str(), in.project[2].c_str(),
                              in.project[3].c_str()};
    if (StatusHistorySink sink = statusHistorySink.load())
        sink(now.substr(0, 8).c_str(), now.size() > 9 ? now.c_str() + 9 : "", historyUser.c_str(),
             recordedKB(in), in.result.c_str(), project);
    appendTo(Log::joinPath(logDir.c_str(), "CDinfos"), cdInfosLine(in));
    return true;
}

void JobRecord::writeJobRecord(const char* kind, const char* result) {
    const ConfigSnapshot& config = *settings;
    std::string logDir = config.text("logDir");
    bool withProject = config.flag("askForProjectInfo");
    WriterSlot& slot = writerSlot(slotIndex);
    const MediumRecord& medium = slot.medium;
    const ConnectionOptions& options = connection.options;
    JobRecordInputs in;
    in.now = Clock::now();
    in.sessionStartTime = connection.sessionStartTime;
    in.jobStartTime = jobStartTime;
    in.slotJobTime = static_cast<time_t>(slot.jobStartTime.load());
    in.userId = connection.userId.cStr();
    in.totalBlocks = medium.totalBlocks;
    in.freeBlocks = medium.freeBlocks;
    in.remainingBlocks = medium.remainingBlocks;
    in.sectorSize = medium.sectorSize;
    in.erasable = medium.erasable;
    in.manufacturerIndex = medium.manufacturerIndex;
    in.writeSpeed = medium.writeSpeed;
    in.kind = kind;
    in.result = result;
    in.askForProjectInfo = withProject;
    in.project[0] = options.projectFrom.cStr();
    in.project[1] = options.projectTo.cStr();
    in.project[2] = options.projectLabel.cStr();
    in.project[3] = options.projectContents.cStr();
    // A copy ("C") writes another disc, not the session.
    if (connection.session != nullptr && kind[0] != 'C')
        in.sessionKB = (connection.session->getTotal() + 1023) / 1024;
    countWrittenJob(in, slot.lowestFifoFill.load());
    std::string user =
        std::string(connection.clientUserName.cStr()) + "@" + connection.peerName.cStr();
    if (!writeJobRecordFiles(logDir, in, connection.startTime, user, config.eMailOnError.c_str(),
                             "mail")) {
        theLog().print(1, temp.append("cannot open the job history in ").append(logDir.c_str()));
    }
}
