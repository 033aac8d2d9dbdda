// The tray and bus runs of a writer: cdrecord "-inq", "-eject", "-load" and the root gate's
// "-scsi". No untrusted input (the device comes from the writer records of the job's settings).
// A failed eject throws Exception; the other results are ignored by design (the next step finds
// out).
#include "jobs/WriterTray.h"

#include <chrono>
#include <memory>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Cdrecord.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"

namespace {

const char trayHelp[] = "/help/tray.html";
constexpr int resetQueries = 30;

}  // namespace

int WriterTray::runCdrecord(const char* argument) {
    Cdrecord cdrecord(*settings, slotIndex, nullptr);
    cdrecord.addArg("%s", argument);
    return cdrecord.execute();
}

void WriterTray::ejectMedium() {
    try {
        Cdrecord inquiry(*settings, slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        // An open, empty tray needs nothing.
        if (inquiry.isNoMediumTrayOpen()) return;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    if (runCdrecord("-eject") != 0) {
        throw new Exception(temp.append("Cannot open tray ").append(trayHelp));
    }
}

void WriterTray::ejectNow() {
    runCdrecord("-eject");
}

void WriterTray::loadMedium() {
    runCdrecord("-load");
}

void WriterTray::resetScsi() {
    if (slotIndex < 0 || slotIndex >= static_cast<int>(settings->writers.size())) return;
    if (settings->writers[slotIndex].rawDevice.indexOf("scd0") < 0) return;
    theLog().print(3, "running VORodevUdir -scsi...");
    Process gate(settings->text("rootGatePath").c_str());
    gate.addArg("%s", "-scsi");
    gate.execute();
    for (int attempt = 0; attempt < resetQueries; attempt++) {
        Cdrecord inquiry(*settings, slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        if (!inquiry.isNoSuchDevice()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    theLog().print(3, "running VORodevUdir -scsi... done");
}

void loadAnsweringWriter(Server& connection) {
    // The settings in effect are the job's: a reload waits until no command connection is open.
    WriterTray(callingThreadSlotIndex(), connection.settings()).loadMedium();
}
