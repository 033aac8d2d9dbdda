// "createImage": mkisofs makes the session's image on its standard output, and the image goes
// to the client sector by sector, each with its "701" line; a placeholder file's sectors are
// left out (the client fills them in itself) and announced by a "702" line.
// Untrusted input: mkisofs' output lines and image bytes (only scanned for numbers and the
// placeholder marker; the marker's text is cut to its sector). Failures throw Exception:
// "mkisofs timeout", "can't make CD-image", "Unexpected end of outStream", the transfer-limit
// text; the client's stream is flushed first, so no line breaks into a sector.
#include "jobs/ImageJob.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/ImageCreation.h"
#include "jobs/JobSupport.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"

namespace {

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

// The image stream of "createImage": reads mkisofs' standard output in large pieces, cuts it
// into sectors and sends each with its "701" line, many sectors to one write.
class SectorSender {
public:
    SectorSender(Server& connection, JobChannel& client, long long allowanceKB, int limitMB)
        : connection(connection), client(client), allowanceKB(allowanceKB), limitMB(limitMB) {
        out.reserve(outCapacity + isoSectorSize + 64);
    }

    // Handles one complete sector.
    void sector(const char* data) {
        sectors++;
        if (skip > 0) {
            skip--;
            return;
        }
        if (std::strncmp(data, dummyMarker, dummyMarkerLength) == 0) {
            placeholder(data);
            return;
        }
        if (allowanceKB <= 0) {
            flush();
            throw new Exception(temp.append("The transfer of image files is currently")
                                    .append(" limited by the owner of the server to ")
                                    .append(limitMB)
                                    .append(" MB!"));
        }
        allowanceKB -= 2;
        char line[48];
        int length = std::snprintf(line, sizeof line, "701 sector %lld\n", sectors);
        out.append(line, length);
        out.append(data, isoSectorSize);
        if (out.size() >= outCapacity) flush();
    }

    // Sends what is collected; every other line of the connection must come after it.
    void flush() {
        if (out.empty()) return;
        int length = static_cast<int>(out.size());
        int written = connection.writeRaw(out.data(), length);
        out.clear();
        if (written < length) throw new Exception("Unexpected end of outStream");
    }

    long long count() const { return sectors; }

private:
    void placeholder(const char* data) {
        std::string text;
        long long size = parseDummyMarker(data, text);
        if (size <= 0) return;
        flush();
        client.codeLine(702, text, 10);
        skip = (size - 1) / isoSectorSize;
    }

    static constexpr size_t outCapacity = 256 * 1024;

    Server& connection;  // its raw output
    JobChannel& client;
    long long allowanceKB;  // what may still be sent
    int limitMB;            // transferLimitMB, for the message
    long long sectors = 0;  // sectors seen, the placeholder ones included
    long long skip = 0;     // sectors of a placeholder still to leave out
    std::string out;        // lines and sectors not yet sent
};

}  // namespace

void ImageJob::run() {
    connection.jobStartTime = Clock::now();
    theLog().print(
        2, temp.append("Server::createISOImage() ").append(imageRootOf(connection).c_str()));
    client.statusLine("HINT", "writer reserved");
    client.statusLine("HINT", "CD detected");
    client.statusLine("HINT", "making image");
    Process mkisofs(toolPath("mkisofs"));
    connection.startMkisofs(mkisofs);
    streamImage(mkisofs);
    client.ok("cdrecord success");
}

void ImageJob::streamImage(Process& mkisofs) {
    int limitMB = theConfig().getActiveInt("transferLimitMB");
    SectorSender sender(connection, client, static_cast<long long>(limitMB) * 1024, limitMB);

    constexpr size_t readCapacity = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[readCapacity]);
    size_t filled = 0;
    bool errorsOpen = mkisofs.getErrorFd() >= 0;
    for (;;) {
        struct pollfd fds[2] = {{mkisofs.getOutputFd(), POLLIN, 0},
                                {errorsOpen ? mkisofs.getErrorFd() : -1, POLLIN, 0}};
        bool lineWaiting = errorsOpen && mkisofs.hasLine();
        int ready = lineWaiting ? 1 : Process::waitForOutput(fds, 2, mkisofsTimeoutSeconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            sender.flush();
            mkisofs.terminate();
            throw new TimeOut("mkisofs timeout");
        }
        if (!lineWaiting && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = ::read(mkisofs.getOutputFd(), buffer.get() + filled, readCapacity - filled);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
            size_t whole = filled - filled % isoSectorSize;
            for (size_t at = 0; at < whole; at += isoSectorSize) sender.sector(buffer.get() + at);
            std::memmove(buffer.get(), buffer.get() + whole, filled - whole);
            filled -= whole;
        }
        if (errorsOpen && (lineWaiting || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            sender.flush();
            errorsOpen = passErrorLines(mkisofs);
        }
    }
    sender.flush();
    // mkisofs may still be reporting; its last lines (and its result) tell whether the image is
    // whole. A failed mkisofs must not end in "success".
    while (errorsOpen) errorsOpen = passErrorLines(mkisofs);
    if (filled != 0 || mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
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

void Server::createISOImage() {
    ConnectionChannel client(*this);
    ImageJob(*this, client).run();
}
