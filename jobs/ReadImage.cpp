// The "readImage" job (ReadJob): a drive is reserved, its disc's table of contents read, and readcd
// reads the whole disc (up to the lead-out) into a new "iso" track of the connection's session,
// with the progress readcd reports on its error output. The image's size and volume ID are logged.
// Untrusted input: the disc's bytes (stored as they are; only the volume ID is copied into the
// log, printable characters only) and the output lines of cdrecord and readcd (scanned for
// numbers). Failures throw Exception: "readcd failed", "readcd timeout", the session's storage
// errors and the wait and medium errors; the drive is always freed first.
#include "jobs/ReadImage.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "jobs/Cdrecord.h"
#include "jobs/JobSupport.h"
#include "jobs/Jobs.h"
#include "jobs/MediumChecks.h"
#include "jobs/WriterHold.h"
#include "jobs/WriterTray.h"
#include "net/InputStream.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

constexpr int readcdTimeoutSeconds = 120;
constexpr int chunkBytes = 65536;
constexpr int sectorBytes = 2048;
// The volume ID of an ISO 9660 image: 32 characters at byte 40 of sector 16.
constexpr long long volumeIdOffset = 16LL * sectorBytes + 40;
constexpr int volumeIdLength = 32;

// Hands bytes already read to the session's track store, which reads from a stream.
class BytesInput : public InputStream {
public:
    BytesInput() : InputStream(-1, chunkBytes) {}
    char* data() { return buffer.get(); }
    void hold(int length) {
        position = 0;
        fillLevel = length;
    }
    int fill() override { return 0; }
};

// What readcd reports on its error output, split into lines at CR and LF.
class ProgressLines {
public:
    ProgressLines(JobChannel& client, WriterSlot& slot, int lastSector)
        : client(client), slot(slot), lastSector(lastSector) {}
    void take(const char* bytes, int length) {
        for (int i = 0; i < length; i++) {
            char b = bytes[i];
            if (b == '\r' || b == '\n') {
                line();
            } else if (pending.size() < 1024) {
                pending += b;
            }
        }
    }
    void finish() { line(); }

private:
    void line() {
        if (pending.empty()) return;
        long long addr = 0;
        if (lastSector > 0 && std::sscanf(pending.c_str(), "addr: %lld", &addr) == 1) {
            double percent = addr * 100.0 / lastSector;
            if (percent > 100.0) percent = 100.0;
            client.statusLine("HINT", percentDoneText(percent));
            slot.percentDone = static_cast<int>(percent);
        } else {
            theLog().print(5, temp.append("readcd: ").append(pending.c_str()));
        }
        pending.clear();
    }

    JobChannel& client;
    WriterSlot& slot;
    int lastSector;
    std::string pending;
};

// Remembers the volume ID while the image passes.
void noteVolumeId(std::string& id, long long offset, const char* bytes, int length) {
    for (int i = 0; i < length; i++) {
        long long at = offset + i - volumeIdOffset;
        if (at < 0 || at >= volumeIdLength) continue;
        unsigned char ch = static_cast<unsigned char>(bytes[i]);
        id += (ch >= 0x20 && ch < 0x7f) ? static_cast<char>(ch) : '?';
    }
}

}  // namespace

ReadJob::ReadJob(Server& connection, JobChannel& client, ConfigSnapshotPtr settings)
    : connection(connection), client(client), settings(std::move(settings)) {}

void ReadJob::run() {
    connection.requireSession();
    WriterQueues* queues = connection.context.writerQueues();
    if (queues == nullptr) throw new Exception("No writer available!");
    int entry = connection.connectionId * 100;
    enterQueues(*queues, entry);
    OneWriterInUse inUse(connection);
    WriterHold drive(connection, client, settings, *queues, entry);
    try {
        drive.reserve(true);
        readReservedDrive(drive.slotIndex());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (drive.isReserved()) ejectLeftDisc(connection, client, drive.slotIndex(), settings);
        throw guard.release();
    }
}

// Any drive that reads the disc will do, unless the client named one.
void ReadJob::enterQueues(WriterQueues& queues, int entry) {
    if (connection.options.writer.length() > 0) {
        enterWriterQueues(connection, queues, entry);
    } else {
        const char* reads = connection.options.medium.startsWith("DVD") ? "DVD" : "CD";
        queues.addToQueues(entry, reads, 0);
    }
}

void ReadJob::readReservedDrive(int slotIndex) {
    MediumChecks medium(connection, client, slotIndex, settings);
    medium.waitForMedium();
    medium.readTOC();
    client.statusLine("HINT", "reading disc");
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateReading;
    readWholeDisc(slotIndex);
    slot.percentDone = 100;
    if (settings->flag("ejectOnDone")) {
        ignoreErrors([&] { WriterTray(slotIndex, settings).ejectMedium(); });
    }
    theLog().print(3, "readcd success");
    client.ok("readcd success");
}

int ReadJob::leadOut(int slotIndex) {
    Cdrecord run(*settings, slotIndex, nullptr);
    run.addArg("%s", "-toc");
    run.setLogFile(connection.nextProcessOutputFile().cStr());
    run.start(nullptr, false);
    run.closeInput();
    int found = -1;
    while (const char* line = run.readLine(0)) {
        int lba = 0;
        if (std::sscanf(line, "track:lout lba: %d", &lba) == 1) found = lba;
    }
    run.getResult();
    return found;
}

void ReadJob::readWholeDisc(int slotIndex) {
    int last = leadOut(slotIndex);
    const WriterRecord& drive = settings->writers[slotIndex];
    theLog().print(3, temp.append("Server::run_readcd(0, ").append(last).append(")"));
    Process readcd(toolPath(*settings, "readcd"));
    readcd.addArg("dev=%s", drive.device.cStr());
    // The drive's reading speed for the kind of disc in it.
    int speed = writerSlot(slotIndex).medium.mediumType.startsWith("DVD") ? drive.DVD : drive.CD;
    readcd.addArg("speed=%d", speed > 0 ? speed : 1);
    // Without a known end readcd reads up to the capacity it finds.
    if (last > 0) readcd.addArg("sectors=0-%d", last);
    readcd.addArg("%s", "f=-");
    readcd.logArgs();
    readcd.start(nullptr, true);
    readcd.closeInput();

    connection.session->newTrack("iso", true);
    BytesInput bytes;
    ProgressLines progress(client, writerSlot(slotIndex), last);
    std::string volumeId;
    long long size = 0;
    int out = readcd.getOutputFd();
    int err = readcd.getErrorFd();
    fcntl(err, F_SETFL, fcntl(err, F_GETFL) | O_NONBLOCK);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        struct pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
        int ready = Process::waitForOutput(fds, 2, readcdTimeoutSeconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            readcd.terminate();
            throw new TimeOut("readcd timeout");
        }
        if (fds[0].revents != 0) {
            int got = readcd.readOutput(bytes.data(), chunkBytes);
            if (got > 0) {
                noteVolumeId(volumeId, size, bytes.data(), got);
                bytes.hold(got);
                connection.session->storeTrack(&bytes, got);
                size += got;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                outOpen = false;
            }
        }
        if (fds[1].revents != 0) {
            char text[4096];
            ssize_t got = read(err, text, sizeof text);
            if (got > 0) {
                progress.take(text, static_cast<int>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                errOpen = false;
            }
        }
    }
    progress.finish();
    int result = readcd.getResult();
    theLog().print(3, temp.append("size = ").append(size / 1024).append(" KB"));
    while (!volumeId.empty() && volumeId.back() == ' ') volumeId.pop_back();
    theLog().print(3, temp.append("volume ID = ").append(volumeId.c_str()));
    if (result != 0) throw new ToolFailure("readcd failed");
}

void runReadImageJob(Server& connection, ConfigSnapshotPtr settings) {
    ConnectionChannel client(connection);
    ReadJob(connection, client, std::move(settings)).run();
}
