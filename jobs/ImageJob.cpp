// "createImage": mkisofs makes the session's image on its standard output, and the image goes
// to the client sector by sector, each with its "701" line; a placeholder file's sectors are
// left out (the client fills them in itself) and announced by a "702" line.
// Untrusted input: mkisofs' output lines and image bytes (only scanned for numbers and the
// placeholder marker; the marker's text is cut to its sector). Failures throw Exception:
// "mkisofs timeout", "can't make CD-image", "Unexpected end of outStream", the transfer-limit
// text; what was read before is sent first, so no line breaks into a sector.
#include "jobs/ImageJob.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/ImageBuilder.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/SectorBatch.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"

namespace {

// The pipe of mkisofs' image output, and the batch one read fills: 256 sectors, all that a
// full pipe holds. Larger pieces (1 MiB) cost the daemon fewer calls but stream slower while
// the other cores are busy: mkisofs, the daemon and the client then take turns on about one
// core, where the smaller pipe and batch take less processor time per byte, more of them
// staying in the cache (bench/image).
constexpr int imagePipeBytes = 512 * 1024;
constexpr int batchSectors = imagePipeBytes / isoSectorSize;

// Start of the first sector of a placeholder file.
const char dummyMarker[] = "///... ";
constexpr int dummyMarkerLength = 7;

// The placeholder marker: size N and the name (text up to the blank before "*"); 0 when the
// marker is malformed. text receives "N name".
long long parseDummyMarker(const char* sector, std::string& text) {
    // The marker is a C text inside the sector; never read beyond it.
    size_t length = strnlen(sector, isoSectorSize);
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

// The image stream of "createImage": sends the sectors of each batch read from mkisofs with
// their "701" lines, a run of sectors in one write, leaving out those of placeholder files.
class SectorSender {
public:
    SectorSender(Server& connection, JobChannel& client, long long allowanceKB, int limitMB)
        : connection(connection), client(client), allowanceKB(allowanceKB), limitMB(limitMB) {}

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
        client.codeLine(702, text, 10);
        skip = (size - 1) / isoSectorSize;
    }

    Server& connection;  // its raw output
    JobChannel& client;
    long long allowanceKB;  // what may still be sent
    int limitMB;            // transferLimitMB, for the message
    long long sectors = 0;  // sectors seen, the placeholder ones included
    long long skip = 0;     // sectors of a placeholder still to leave out
};

}  // namespace

void ImageJob::run() {
    time_t started = Clock::now();
    theLog().print(
        2, temp.append("Server::createISOImage() ").append(imageRootOf(connection).c_str()));
    client.statusLine("HINT", "writer reserved");
    client.statusLine("HINT", "CD detected");
    client.statusLine("HINT", "making image");
    Process mkisofs(toolPath(*settings, "mkisofs"));
    mkisofs.setRawOutputPipeBytes(imagePipeBytes);
    ImageBuilder(connection, client, settings, ImageBuilder::noWriter, started)
        .startMkisofs(mkisofs);
    streamImage(mkisofs);
    client.ok("cdrecord success");
}

void ImageJob::streamImage(Process& mkisofs) {
    int limitMB = settings->number("transferLimitMB");
    SectorSender sender(connection, client, static_cast<long long>(limitMB) * 1024, limitMB);

    SectorBatch batch(batchSectors);
    bool errorsOpen = mkisofs.getErrorFd() >= 0;
    for (;;) {
        struct pollfd fds[2] = {{mkisofs.getOutputFd(), POLLIN, 0},
                                {errorsOpen ? mkisofs.getErrorFd() : -1, POLLIN, 0}};
        bool lineWaiting = errorsOpen && mkisofs.hasLine();
        int ready = lineWaiting ? 1 : Process::waitForOutput(fds, 2, mkisofsTimeoutSeconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {  // the wait itself failed: the stream cannot go on
            mkisofs.terminate();
            throw new ToolFailure("can't make CD-image");
        }
        if (ready == 0) {
            mkisofs.terminate();
            throw new TimeOut("mkisofs timeout");
        }
        if (!lineWaiting && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = batch.readFrom(mkisofs.getOutputFd());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            sender.send(batch);
            batch.next();
        }
        if (errorsOpen && (lineWaiting || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            errorsOpen = passErrorLines(mkisofs);
        }
    }
    // mkisofs may still be reporting; its last lines (and its result) tell whether the image is
    // whole. A failed mkisofs must not end in "success".
    while (errorsOpen) errorsOpen = passErrorLines(mkisofs);
    if (batch.partial() != 0 || mkisofs.getResult() != 0)
        throw new Exception("can't make CD-image");
    theLog().print(3, temp.append("sectors = ").append(sender.count()));
    theLog().print(3, "image complete");
}

bool ImageJob::passErrorLines(Process& mkisofs) {
    do {
        const char* line = nullptr;
        try {
            line = mkisofs.readLine(mkisofsTimeoutSeconds);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!e->is(FailureKind::timeOut)) throw guard.release();
            mkisofs.terminate();
            throw new TimeOut("mkisofs timeout");
        }
        if (line == nullptr) return false;
        client.statusLine("MKISOFS", line);
        double percent = 0;
        if (mkisofsProgressPercent(line, percent)) {
            client.statusLine("HINT", percentDoneText(percent));
        }
    } while (mkisofs.hasLine());
    return true;
}

void runCreateImageJob(Server& connection, ConfigSnapshotPtr settings) {
    ConnectionChannel client(connection);
    ImageJob(connection, client, std::move(settings)).run();
}
