// ISO image creation: the mkisofs run of a writing job (the image file, or only its size when
// the image is made on the fly) and "createImage", which streams the image to the client sector
// by sector, leaving out the sectors of placeholder files that the client fills in itself.
// Untrusted input: the client's option texts (single arguments of mkisofs), the session's files
// (read by mkisofs), mkisofs' output lines and image bytes (only scanned for numbers and the
// placeholder marker). Failures throw Exception: "mkisofs timeout", "can't make CD-image",
// "Unexpected end of outStream", the transfer-limit text, setting lookup errors.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Integer.h"
#include "daemon/Log.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "jobs/MkisofsArgs.h"
#include "jobs/Process.h"
#include "jobs/SectorBatch.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

constexpr int sectorSize = 2048;
constexpr int mkisofsTimeoutSeconds = 120;
const char programText[] = "RIZedezuv Pro 2.7.3d";
// Start of the first sector of a placeholder file.
const char dummyMarker[] = "///... ";
constexpr int dummyMarkerLength = 7;

bool isTimeout(const Exception& e) {
    return e.text.equals("timeout");
}

// The data directory of the session: its first track. Throws "empty session".
std::string imageRootOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    // The workers of one job share the session, whose track walk has a position.
    std::lock_guard<std::mutex> guard(connection.copiesLock);
    String track = connection.session->firstTrack();
    if (track.length() == 0) throw new Exception("empty session");
    return track.cStr();
}

// "percentDone" progress from a line such as " 12.34% done, estimate finish ...".
bool scanPercent(const char* line, double& value) {
    return std::sscanf(line, "%lf", &value) == 1;
}

// The placeholder marker: size N and the name (text up to the blank before "*"); 0 when the
// marker is malformed. text receives "N name".
long long parseDummyMarker(const char* sector, std::string& text) {
    // The marker is a C text inside the sector; never read beyond it.
    size_t length = strnlen(sector, sectorSize);
    std::string content(sector + dummyMarkerLength, length - dummyMarkerLength);
    char* end = nullptr;
    long long size = std::strtoll(content.c_str(), &end, 10);
    if (end == content.c_str() || *end != ' ') return 0;
    const char* name = end + 1;
    const char* blank = std::strchr(name, ' ');
    if (blank == nullptr || blank[1] != '*') return 0;
    text.assign(content.c_str(), blank - content.c_str());
    return size;
}

// A progress line of mkisofs: a number with a fraction at its start.
bool progressPercent(const char* line, double& value) {
    const char* p = line;
    while (*p == ' ') p++;
    char* end = nullptr;
    std::strtol(p, &end, 10);
    return end != p && *end == '.' && scanPercent(line, value);
}

// Passes the error lines mkisofs has written on to the client (those with progress also as
// "percentDone"); false when its error output has ended.
bool passErrorLines(Server& connection, Process& mkisofs) {
    do {
        const char* line = nullptr;
        try {
            line = mkisofs.readLine(mkisofsTimeoutSeconds);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!isTimeout(*e)) throw guard.release();
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if (line == nullptr) return false;
        connection.message("MKISOFS", "%s", line);
        double percent = 0;
        if (progressPercent(line, percent)) {
            connection.message("HINT", "%s %f", "percentDone", percent);
        }
    } while (mkisofs.hasLine());
    return true;
}

}  // namespace

int Server::writeRaw(const char* bytes, int length) {
    std::lock_guard<std::mutex> guard(outputLock);
    if (offline || socket == nullptr) return length;
    return writeChecked(bytes, length);
}

void Server::startMkisofs(Process& process) {
    Config& config = theConfig();
    int slotIndex = writerSlotOf(Thread::currentThread());
    MkisofsInputs in;
    in.imageRoot = imageRootOf(*this);
    if (slotIndex >= 0) {
        WriterSlot& slot = writerSlot(slotIndex);
        MediumRecord& medium = slot.medium;
        if ((medium.lastSessionStart == -1 || medium.nextWritableAddress == -1) &&
            medium.blankState != 1 && medium.mediumType.startsWith("CD-R")) {
            msinfo();
        }
        const WriterRecord& writer = config.writers[slotIndex];
        in.hasMedium = true;
        in.mediumType = medium.mediumType.cStr();
        in.lastSessionStart = medium.lastSessionStart;
        in.nextWritableAddress = medium.nextWritableAddress;
        in.device = writer.device.cStr();
        in.imageFile = writer.imageFile.cStr();
    } else {
        // Without a writer ("createImage") the image always goes to standard output.
        in.toStandardOutput = true;
    }
    process.setLogFile(nextProcessOutputFile().cStr());
    in.mkisofsArgs = config.getActiveValue("mkisofsArgs").cStr();
    in.imageOnTheFly = config.getActiveBoolean("imageOnTheFly");
    in.defaultFilesDir = config.getActiveValue("defaultFilesDir").cStr();
    in.organization = config.organization != nullptr ? config.organization : "unknown";
    in.bootImage = options.bootImage.cStr();
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        in.volumeID = options.volumeID.cStr();
    }
    in.hfs = options.hfs;
    in.joliet = options.joliet;
    in.rockRidge = options.rockRidge;
    in.hideContents = options.hideContents;
    in.blankTOC = options.blankTOC;
    std::unique_ptr<String> preparer(decorateLabel(programText));
    in.preparer = preparer->cStr();
    in.userName = userId.cStr();
    in.jobStartTime = jobStartTime != 0 ? jobStartTime : Clock::now();
    in.now = Clock::now();

    MkisofsCommand command = buildMkisofsCommand(in);
    for (const std::string& line : command.logLines) theLog().print(5, line.c_str());
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        if (options.volumeID.length() == 0) options.volumeID.assign(command.volumeID.c_str());
    }
    for (const std::string& arg : command.args) process.addArg("%s", arg.c_str());
    process.logArgs();
    process.start(command.workingDir.c_str(), command.separateErrors);
}

void Server::run_mkisofs() {
    WriterSlot& slot = callingThreadSlot();
    slot.percentDone = 0;
    slot.state = WriterSlot::stateMakingImage;
    theLog().print(2, temp.append("Server::run_mkisofs ").append(imageRootOf(*this).c_str()));
    Process mkisofs(toolPath("mkisofs"));
    if (theConfig().getActiveBoolean("imageOnTheFly")) mkisofs.addArg("%s", "-print-size");
    startMkisofs(mkisofs);
    for (;;) {
        const char* line = nullptr;
        try {
            line = mkisofs.readLine(mkisofsTimeoutSeconds);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!isTimeout(*e)) throw guard.release();
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if (line == nullptr) break;
        message("MKISOFS", "%s", line);
        int extents = 0;
        if (std::sscanf(line, "Total extents scheduled to be written = %d", &extents) == 1) {
            slot.medium.imageSize = extents;
            continue;
        }
        const char* p = line;
        while (*p == ' ') p++;
        char* end = nullptr;
        long number = std::strtol(p, &end, 10);
        if (end == p || *p == '-' || *p == '+') continue;
        if (std::strncmp(end, " extents written", 16) == 0) {
            slot.medium.extentsWritten = static_cast<int>(number * 2);
            theLog().printf3("mkisofs extentsWritten = %d MB", slot.medium.extentsWritten / 1024);
        }
        if (*end == ' ') {
            message("HINT", "KByte %ld", number * 2);
        } else if (*end == '.') {
            double percent = 0;
            if (progressPercent(line, percent)) {
                message("HINT", "%s %f", "percentDone", percent);
                slot.percentDone = static_cast<int>(percent);
            }
        }
    }
    if (mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
}

namespace {

// The image stream of "createImage": sends the sectors of each batch read from mkisofs with
// their "701" lines, a run of sectors in one write, leaving out those of placeholder files.
class SectorSender {
public:
    SectorSender(Server& connection, long long allowanceKB, int limitMB)
        : connection(connection), allowanceKB(allowanceKB), limitMB(limitMB) {}

    // Sends the complete sectors of the batch; every other line of the connection may follow.
    void send(const SectorBatch& batch) {
        int from = 0;  // first sector of the run not yet sent
        for (int i = 0; i < batch.complete(); i++) {
            sectors = batch.number(i);
            if (skip > 0 || std::strncmp(batch.sector(i), dummyMarker, dummyMarkerLength) == 0 ||
                allowanceKB <= 0) {
                sendRun(batch, from, i);
                from = i + 1;
                leaveOut(batch.sector(i));
                continue;
            }
            allowanceKB -= 2;
        }
        sendRun(batch, from, batch.complete());
    }

    long long count() const { return sectors; }

private:
    void sendRun(const SectorBatch& batch, int first, int end) {
        if (first >= end) return;
        int length = static_cast<int>(batch.spanLength(first, end));
        if (connection.writeRaw(batch.spanStart(first), length) < length)
            throw new Exception("Unexpected end of outStream");
    }

    // A sector that is not sent: one of a placeholder file, or one beyond the transfer limit.
    void leaveOut(const char* data) {
        if (skip > 0) {
            skip--;
        } else if (std::strncmp(data, dummyMarker, dummyMarkerLength) == 0) {
            placeholder(data);
        } else {
            throw new Exception(temp.append("The transfer of image files is currently")
                                    .append(" limited by the owner of the server to ")
                                    .append(limitMB)
                                    .append(" MB!"));
        }
    }

    void placeholder(const char* data) {
        std::string text;
        long long size = parseDummyMarker(data, text);
        if (size <= 0) return;
        connection.codeMessage(702, temp.append(text.c_str()), 10);
        skip = (size - 1) / sectorSize;
    }

    Server& connection;
    long long allowanceKB;  // what may still be sent
    int limitMB;            // transferLimitMB, for the message
    long long sectors = 0;  // sectors seen, the placeholder ones included
    long long skip = 0;     // sectors of a placeholder still to leave out
};

}  // namespace

void Server::createISOImage() {
    jobStartTime = Clock::now();
    theLog().print(2, temp.append("Server::createISOImage() ").append(imageRootOf(*this).c_str()));
    message("HINT", "%s", "writer reserved");
    message("HINT", "%s", "CD detected");
    message("HINT", "%s", "making image");
    Process mkisofs(toolPath("mkisofs"));
    startMkisofs(mkisofs);
    int limitMB = theConfig().getActiveInt("transferLimitMB");
    SectorSender sender(*this, static_cast<long long>(limitMB) * 1024, limitMB);

    SectorBatch batch(128);  // 256 KiB of sectors per read at most
    bool errorsOpen = mkisofs.getErrorFd() >= 0;
    for (;;) {
        struct pollfd fds[2] = {{mkisofs.getOutputFd(), POLLIN, 0},
                                {errorsOpen ? mkisofs.getErrorFd() : -1, POLLIN, 0}};
        bool lineWaiting = errorsOpen && mkisofs.hasLine();
        int ready = lineWaiting ? 1 : Process::waitForOutput(fds, 2, mkisofsTimeoutSeconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if (!lineWaiting && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = batch.readFrom(mkisofs.getOutputFd());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            sender.send(batch);
            batch.next();
        }
        if (errorsOpen && (lineWaiting || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            errorsOpen = passErrorLines(*this, mkisofs);
        }
    }
    // mkisofs may still be reporting; its last lines (and its result) tell whether the image is
    // whole. A failed mkisofs must not end in "success".
    while (errorsOpen) errorsOpen = passErrorLines(*this, mkisofs);
    if (batch.partial() != 0 || mkisofs.getResult() != 0)
        throw new Exception("can't make CD-image");
    theLog().print(3, temp.append("sectors = ").append(sender.count()));
    theLog().print(3, "image complete");
    ok("%s", "cdrecord success");
}
