// ISO image creation: the mkisofs argument set-up shared by the writing job and "createImage"
// (whose stream to the client is ImageJob), the mkisofs run of a writing job (the image file,
// or only its size when the image is made on the fly), and the connection's raw output that
// the stream uses.
// Untrusted input: the client's option texts (single arguments of mkisofs), the session's files
// (read by mkisofs), mkisofs' output lines (only scanned for numbers). Failures throw
// Exception: "empty session", "mkisofs timeout", "can't make CD-image", setting lookup errors.
#include "jobs/ImageCreation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Integer.h"
#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "jobs/MkisofsArgs.h"
#include "net/Socket.h"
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

int Server::writeRaw(const char* bytes, int length) {
    std::lock_guard<std::mutex> guard(outputLock);
    if (offline || socket == nullptr) return length;
    return writeChecked(bytes, length);
}

void Server::startMkisofs(Process& process) {
    ConfigSnapshotPtr settings = jobSettings();
    const ConfigSnapshot& config = *settings;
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
    in.mkisofsArgs = config.text("mkisofsArgs");
    in.imageOnTheFly = config.flag("imageOnTheFly");
    in.defaultFilesDir = config.text("defaultFilesDir");
    in.organization = !config.organization.empty() ? config.organization : "unknown";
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
    if (jobSettings()->flag("imageOnTheFly")) mkisofs.addArg("%s", "-print-size");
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
            if (mkisofsProgressPercent(line, percent)) {
                message("HINT", "%s %f", "percentDone", percent);
                slot.percentDone = static_cast<int>(percent);
            }
        }
    }
    if (mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
}
