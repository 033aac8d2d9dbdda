// The blanking of a rewritable DVD (DvdBlanking): growisofs over an empty image, or its
// whole-disc form.
// Untrusted input: the tool's output lines (read by the progress scanner, passed on to the client
// only as text). Failures throw Exception; the calling job frees the writer slot and reports.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Blank.h"
#include "jobs/Growisofs.h"
#include "jobs/GrowisofsArgs.h"
#include "jobs/GrowisofsRun.h"
#include "jobs/JobSupport.h"
#include "protocol/ConnectionOptions.h"
#include "protocol/JobChannel.h"
#include "protocol/WriterSlots.h"

namespace {

// A fresh private directory below the spool for the empty image that replaces a disc's
// contents; removed again when the blanking is over.
class EmptyDirectory {
public:
    explicit EmptyDirectory(std::string base) {
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string pattern = base + "/blank-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            throw new Exception(temp.append("Cannot create ").append(pattern.c_str()));
        }
        path.assign(name.data());
    }
    ~EmptyDirectory() { ::rmdir(path.c_str()); }
    const std::string& getPath() const { return path; }

    EmptyDirectory(const EmptyDirectory&) = delete;
    EmptyDirectory& operator=(const EmptyDirectory&) = delete;

private:
    std::string path;
};

}  // namespace

DvdBlanking::DvdBlanking(JobChannel& client, int slotIndex, const char* mode,
                         const ConnectionOptions& options, std::string outputFile,
                         ConfigSnapshotPtr settings)
    : client(client),
      slotIndex(slotIndex),
      slot(writerSlot(slotIndex)),
      mode(mode),
      options(options),
      outputFile(std::move(outputFile)),
      settings(std::move(settings)) {}

void DvdBlanking::run() {
    const ConfigSnapshot& config = *settings;
    if (slotIndex < 0 || slotIndex >= static_cast<int>(config.writers.size()))
        throw new InternalError("Internal error: invalid writer %d", slotIndex);
    slot.fifoFill = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::stateBlanking;
    slot.medium.totalBlocks = Growisofs::dvdBlocks;
    slot.medium.freeBlocks = Growisofs::dvdBlocks;
    slot.jobStartTime = Clock::now();
    client.statusLine("HINT", "growisofs started");
    theLog().print(3, temp.append("DVDplusRW::run_cdrecordBlank ").append(mode));

    std::unique_ptr<EmptyDirectory> empty;
    if (std::strcmp(mode, "all") != 0) empty.reset(new EmptyDirectory(config.text("spoolDir")));
    Process run(toolPath(config, "growisofs"));
    run.setStopHarmsDisc();
    for (const std::string& arg :
         buildGrowisofsBlankArgs(mode, config.writers[slotIndex].rawDevice.cStr(),
                                 empty ? empty->getPath() : std::string(), options.laserOff,
                                 config.laser, options.speed)) {
        run.addArg("%s", arg.c_str());
    }
    GrowisofsRun::prepareBuilderEnvironment(config);
    run.logArgs();
    run.setLogFile(outputFile.c_str());
    run.start(nullptr, false);
    run.closeInput();
    ToolTail blankTail;
    for (;;) {
        bool timedOut = false;
        const char* line =
            GrowisofsRun::nextLine(run, GrowisofsRun::readTimeoutSeconds(), timedOut);
        if (timedOut) {
            run.terminate();
            throw new TimeOut("growisofs timeout");
        }
        if (line == nullptr) break;
        client.statusLine("MKISOFS", line);
        long long percent = 0;
        long long done = 0;
        bool progress = growisofsProgress(line, percent, done);
        if (!progress) blankTail.add(line);
        if (progress) {
            client.statusLine("HINT", percentDoneText(static_cast<double>(percent)));
            slot.percentDone = static_cast<int>(percent);
        }
    }
    int result = run.getResult();
    if (result == 0) return;
    theLog().print(1, temp.append("result of growisofs = ").append(result));
    if (result == 1) throw new Exception("growisofs failed");
    // Killed, or ended with another status: the disc was not blanked.
    throw new ToolFailure(temp.append(toolFailure("growisofs failed", result, blankTail).c_str()));
}
