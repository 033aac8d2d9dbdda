// SCSI traces and sense dumps (see Sense.h).
#include "Sense.h"

#include "Util.h"

namespace sim {

// Builds SCSI commands and sense records and prints them as text on standard error. A command from
// one of the builders goes to traceOk when it worked, or to dumpFailure together with a SenseData
// when it failed; both share the same helpers for the address line and the hex bytes. Sense keys
// outside 0 to 15 are printed as "Reserved".
static const char* keyName(int key) {
    static const char* names[] = {"No Additional Sense",
                                  "Recovered Error",
                                  "Not Ready",
                                  "Medium Error",
                                  "Hardware Error",
                                  "Illegal Request",
                                  "Unit Attention",
                                  "Data Protect",
                                  "Blank Check",
                                  "Vendor Unique",
                                  "Copy Aborted",
                                  "Aborted Command",
                                  "Equal",
                                  "Volume Overflow",
                                  "Miscompare",
                                  "Reserved"};
    return key >= 0 && key < 16 ? names[key] : "Reserved";
}

ScsiCommand testUnitReady() {
    return {"test unit ready", {0x00, 0, 0, 0, 0, 0}};
}

ScsiCommand inquiryCommand() {
    return {"inquiry", {0x12, 0, 0, 0, 0x60, 0}};
}

// The address goes into bytes 2 to 5 and the block count into bytes 7 and 8, high byte first.
// Address 1000 becomes 00 00 03 E8 and 32 blocks become 00 20; a negative address such as -150
// becomes FF FF FF 6A. Only the low 16 bits of the count are kept.
ScsiCommand write10(long lba, int blocks) {
    return {"write_g1",
            {0x2A, 0, static_cast<int>((lba >> 24) & 0xff), static_cast<int>((lba >> 16) & 0xff),
             static_cast<int>((lba >> 8) & 0xff), static_cast<int>(lba & 0xff), 0,
             (blocks >> 8) & 0xff, blocks & 0xff, 0}};
}

ScsiCommand sendOpc() {
    return {"send opc", {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}};
}

ScsiCommand blankCommand(int type) {
    return {"blank unit", {0xA1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

// Every byte brings its own leading space, so the "CDB: " lines show two spaces before the first
// byte and "Sense Bytes:" shows one. Values are cut to their low 8 bits.
static std::string bytes(const std::vector<int>& b) {
    std::string s;
    char buf[8];
    for (int v : b) {
        snprintf(buf, sizeof buf, " %02X", v & 0xff);
        s += buf;
    }
    return s;
}

// An address such as "1,2,0" gives bus, target and lun; numbers that cannot be read stay 0.
static void executing(const std::string& address, const ScsiCommand& cmd) {
    int bus = 0, target = 0, lun = 0;
    sscanf(address.c_str(), "%d,%d,%d", &bus, &target, &lun);
    err("Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\n", cmd.name, bus, target,
        lun);
}

void traceOk(const std::string& address, const ScsiCommand& cmd) {
    executing(address, cmd);
    err("CDB: %s\n", bytes(cmd.cdb).c_str());
    err("cmd finished after 0.001s timeout 40s\n");
}

void dumpFailure(const ScsiCommand& cmd, const SenseData& s, bool verbose,
                 const std::string& address) {
    // Only the "Executing" line depends on verbosity; the rest of the dump is always printed.
    if (verbose) executing(address, cmd);
    err("Errno: 5 (Input/output error), %s scsi sendcmd: no error\n", cmd.name);
    err("CDB: %s\n", bytes(cmd.cdb).c_str());
    err("status: 0x2 (CHECK CONDITION)\n");
    // Fixed-format sense data: the key sits in byte 2, the code in byte 12 and the qualifier in
    // byte 13. An open tray gives 02, 3A and 02 there. The same values are printed again in words
    // below, so both forms agree.
    std::vector<int> sb = {0x70, 0, s.key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, s.code, s.qual, 0, 0};
    err("Sense Bytes:%s\n", bytes(sb).c_str());
    err("Sense Key: 0x%X %s, Segment 0\n", s.key, keyName(s.key));
    err("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", s.code, s.qual, s.text.c_str());
    err("Sense flags: Blk 0 (not valid) \n");
    err("cmd finished after 0.001s timeout 40s\n");
}

SenseData mediumNotPresent(bool trayOpen) {
    SenseData s;
    s.key = 2;
    s.code = 0x3A;
    // Number and text are chosen by the same flag and must stay paired, since dumpFailure prints
    // both.
    s.qual = trayOpen ? 2 : 1;
    s.text = trayOpen ? "medium not present - tray open" : "medium not present - tray closed";
    return s;
}

// Shares key 2 with mediumNotPresent; only code 0x04 against 0x3A tells the two apart.
SenseData becomingReady() {
    SenseData s;
    s.key = 2;
    s.code = 0x04;
    s.qual = 0x01;
    s.text = "logical unit is in process of becoming ready";
    return s;
}

}  // namespace sim
