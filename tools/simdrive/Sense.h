// SCSI command traces and sense-data dumps in the form the CD tools' transport library prints
// them (on standard error): the lines a caller parses to learn which command failed and why.
// No untrusted input; texts come from the fault queue and are printed as they are.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ScsiCommand {
    const char* name;      // e.g. "test unit ready", "write_g1"
    std::vector<int> cdb;  // command descriptor block; byte 0 is the operation code
};

struct SenseData {
    int key = 0;
    int code = 0;
    int qual = 0;
    std::string text;  // readable description of code and qualifier
};

ScsiCommand testUnitReady();
ScsiCommand inquiryCommand();
ScsiCommand write10(long lba, int blocks);
ScsiCommand sendOpc();
ScsiCommand blankCommand(int type);

// With SCSI verbosity: "Executing ..." and the CDB and completion lines of a command that worked.
void traceOk(const std::string& address, const ScsiCommand& cmd);
// The full dump of a failed command (printed with or without verbosity).
void dumpFailure(const ScsiCommand& cmd, const SenseData& sense, bool verbose,
                 const std::string& address);

SenseData mediumNotPresent(bool trayOpen);
SenseData becomingReady();

}  // namespace sim
