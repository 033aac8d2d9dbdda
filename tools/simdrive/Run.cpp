// Start of a simulated tool's run (see Run.h).
#include "Run.h"

#include "Faults.h"

namespace sim {

// Prepares a run in a fixed order: state set up, device resolved, run recorded, start faults
// fired, then the drive brought up to date through updateDrive. An empty or unknown device is
// still recorded, with index -1, and ends the preparation there.
Run beginRun(const std::string& device, const std::string& tool, int argc, char** argv,
             bool operatorMayAct) {
    state::ensureInitialised();
    Run run;
    run.index = device.empty() ? -1 : state::resolve(device);
    state::recordRun(run.index, argc, argv);
    if (run.index < 0) return run;
    run.noOpen = faults::atRunStart(run.index, tool);
    // updateDrive takes the index from the drive it is given, so it must be set first.
    run.drive.index = run.index;
    updateDrive(run.drive, [&](Drive& d) {
        if (operatorMayAct) d.operatorActs();
    });
    return run;
}

// The lock is held from load to save, so no other holder's change falls in between. When the load
// fails, d stays as it was and nothing is saved.
void updateDrive(Drive& d, const std::function<void(Drive&)>& change) {
    int index = d.index;
    state::DriveLock lock(index);
    Drive fresh;
    if (!state::load(index, &fresh)) return;
    change(fresh);
    state::save(fresh);
    d = fresh;
}

}  // namespace sim
