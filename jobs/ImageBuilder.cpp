// The image builder (see ImageBuilder.h): the mkisofs argument set-up shared by the writing jobs
// and "createImage" (whose stream to the client is ImageJob), and the mkisofs run of a writing
// job (the image file, or only its size when the image is made on the fly).
// Untrusted input: the client's option texts (single arguments of mkisofs), the session's files
// (read by mkisofs), mkisofs' output lines (only scanned for numbers). Failures throw
// Exception: "empty session", "mkisofs timeout", "can't make CD-image", setting lookup errors.
#include "jobs/ImageBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/Integer.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/JobSupport.h"
#include "jobs/MediumChecks.h"
#include "jobs/MkisofsArgs.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

const char programText[] = "RIZedezuv Pro 2.7.3d";

bool isTimeout(const Exception& e) {
    return e.is(FailureKind::timeOut);
}

// "percentDone" progress from a line such as " 12.34% done, estimate finish ...".
bool scanPercent(const char* line, double& value) {
    return std::sscanf(line, "%lf", &value) == 1;
}

}  // namespace

std::string imageRootOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    // The workers of one job share the session, whose track walk has a position.
    std::lock_guard<std::mutex> guard(connection.copiesLock);
    String track = connection.session->firstTrack();
    if (track.length() == 0) throw new Exception("empty session");
    return track.cStr();
}

bool mkisofsProgressPercent(const char* line, double& value) {
    const char* p = line;
    while (*p == ' ') p++;
    char* end = nullptr;
    std::strtol(p, &end, 10);
    return end != p && *end == '.' && scanPercent(line, value);
}

ImageBuilder::ImageBuilder(Server& connection, JobChannel& channel, ConfigSnapshotPtr settings,
                           int slotIndex, time_t jobStart)
    : connection(connection),
      channel(channel),
      settings(std::move(settings)),
      slotIndex(slotIndex),
      jobStart(jobStart) {}

void ImageBuilder::startMkisofs(Process& process) {
    const ConfigSnapshot& config = *settings;
    MkisofsInputs in;
    in.imageRoot = imageRootOf(connection);
    if (slotIndex != noWriter) {
        addWriterInputs(in);
    } else {
        // Without a writer ("createImage") the image always goes to standard output.
        in.toStandardOutput = true;
    }
    process.setLogFile(connection.nextProcessOutputFile().cStr());
    in.mkisofsArgs = config.text("mkisofsArgs");
    in.imageOnTheFly = config.flag("imageOnTheFly");
    in.defaultFilesDir = config.text("defaultFilesDir");
    in.organization = !config.organization.empty() ? config.organization : "unknown";
    addOptionInputs(in);

    MkisofsCommand command = buildMkisofsCommand(in);
    for (const std::string& line : command.logLines) theLog().print(5, line.c_str());
    {
        std::lock_guard<std::mutex> guard(connection.copiesLock);
        ConnectionOptions& options = connection.options;
        if (options.volumeID.length() == 0) options.volumeID.assign(command.volumeID.c_str());
    }
    for (const std::string& arg : command.args) process.addArg("%s", arg.c_str());
    process.logArgs();
    process.start(command.workingDir.c_str(), command.separateErrors);
}

void ImageBuilder::addWriterInputs(MkisofsInputs& in) {
    WriterSlot& slot = writerSlot(slotIndex);
    MediumRecord& medium = slot.medium;
    if ((medium.lastSessionStart == -1 || medium.nextWritableAddress == -1) &&
        medium.blankState != 1 && medium.mediumType.startsWith("CD-R")) {
        MediumChecks(connection, channel, slotIndex, settings).msinfo();
    }
    const WriterRecord& writer = settings->writers[slotIndex];
    in.hasMedium = true;
    in.mediumType = medium.mediumType.cStr();
    in.lastSessionStart = medium.lastSessionStart;
    in.nextWritableAddress = medium.nextWritableAddress;
    in.device = writer.device.cStr();
    in.imageFile = writer.imageFile.cStr();
}

void ImageBuilder::addOptionInputs(MkisofsInputs& in) {
    const ConnectionOptions& options = connection.options;
    in.bootImage = options.bootImage.cStr();
    {
        // The workers of one job share the default volume ID the first of them makes up.
        std::lock_guard<std::mutex> guard(connection.copiesLock);
        in.volumeID = options.volumeID.cStr();
    }
    in.hfs = options.hfs;
    in.joliet = options.joliet;
    in.rockRidge = options.rockRidge;
    in.hideContents = options.hideContents;
    in.blankTOC = options.blankTOC;
    std::unique_ptr<String> preparer(connection.decorateLabel(programText));
    in.preparer = preparer->cStr();
    in.userName = connection.userId.cStr();
    in.jobStartTime = jobStart != 0 ? jobStart : Clock::now();
    in.now = Clock::now();
}

void ImageBuilder::run_mkisofs() {
    if (slotIndex == noWriter) throw new Exception("Internal error: Has no writer");
    WriterSlot& slot = writerSlot(slotIndex);
    slot.percentDone = 0;
    slot.state = WriterSlot::stateMakingImage;
    theLog().print(2, temp.append("Server::run_mkisofs ").append(imageRootOf(connection).c_str()));
    Process mkisofs(toolPath(*settings, "mkisofs"));
    if (settings->flag("imageOnTheFly")) mkisofs.addArg("%s", "-print-size");
    startMkisofs(mkisofs);
    for (;;) {
        const char* line = nullptr;
        try {
            line = mkisofs.readLine(mkisofsTimeoutSeconds);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            if (!isTimeout(*e)) throw guard.release();
            mkisofs.terminate();
            throw new TimeOut("mkisofs timeout");
        }
        if (line == nullptr) break;
        followMkisofsLine(line, slot, channel);
    }
    if (mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
}

void followMkisofsLine(const char* line, WriterSlot& slot, JobChannel& channel) {
    channel.statusLine("MKISOFS", line);
    int extents = 0;
    if (std::sscanf(line, "Total extents scheduled to be written = %d", &extents) == 1) {
        slot.medium.imageSize = extents;
        return;
    }
    const char* p = line;
    while (*p == ' ') p++;
    char* end = nullptr;
    long number = std::strtol(p, &end, 10);
    if (end == p || *p == '-' || *p == '+') return;
    if (std::strncmp(end, " extents written", 16) == 0) {
        slot.medium.extentsWritten = static_cast<int>(number * 2);
        theLog().printf3("mkisofs extentsWritten = %d MB", slot.medium.extentsWritten / 1024);
    }
    if (*end == ' ') {
        channel.statusLine("HINT", "KByte " + std::to_string(number * 2));
    } else if (*end == '.') {
        double percent = 0;
        if (mkisofsProgressPercent(line, percent)) {
            channel.statusLine("HINT", percentDoneText(percent));
            slot.percentDone = static_cast<int>(percent);
        }
    }
}
