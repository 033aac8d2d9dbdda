// The tray and bus runs of a writer: cdrecord "-inq", "-eject", "-load" and the root gate's
// "-scsi". No untrusted input (the device comes from the writer table). A failed eject throws
// Exception; the other results are ignored by design (the next step finds out).
#include "jobs/WriterTray.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Cdrecord.h"

namespace {

const char trayHelp[] = "/help/tray.html";

// Runs one small cdrecord query on the writer; errors are the caller's.
int runCdrecord(int slotIndex, std::initializer_list<const char*> arguments) {
    Cdrecord cdrecord(slotIndex, nullptr);
    for (const char* argument : arguments) cdrecord.addArg("%s", argument);
    return cdrecord.execute();
}

}  // namespace

void ejectMedium(int slotIndex) {
    try {
        Cdrecord inquiry(slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        // An open, empty tray needs nothing.
        if (inquiry.isNoMediumTrayOpen()) return;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    if (runCdrecord(slotIndex, {"-eject"}) != 0) {
        throw new Exception(temp.append("Cannot open tray ").append(trayHelp));
    }
}

void ejectNow(int slotIndex) {
    runCdrecord(slotIndex, {"-eject"});
}

void loadMedium(int slotIndex) {
    runCdrecord(slotIndex, {"-load"});
}

void resetScsi(int slotIndex) {
    Config& config = theConfig();
    if (config.writers[slotIndex].rawDevice.indexOf("scd0") < 0) return;
    theLog().print(3, "running VORodevUdir -scsi...");
    Process gate(config.getActiveValue("rootGatePath").cStr());
    gate.addArg("%s", "-scsi");
    gate.execute();
    for (int attempt = 0; attempt < 30; attempt++) {
        Cdrecord inquiry(slotIndex, nullptr);
        inquiry.addArg("%s", "-inq");
        inquiry.addArg("%s", "-V");
        inquiry.execute();
        if (!inquiry.isNoSuchDevice()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    theLog().print(3, "running VORodevUdir -scsi... done");
}
