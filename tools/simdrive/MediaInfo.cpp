// dvd+rw-mediainfo-dummy: reports the medium in a simulated drive in the real tool's layout
// ("Mounted Media:", "Disc status:", "Track State:" ...), on standard output; complaints on
// standard error with exit statuses 128 + errno as the real tool's.
// Untrusted input: the device argument (matched against the known drives only).
#include <algorithm>

#include "Faults.h"
#include "Run.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

// Prints a report on the medium in a simulated drive, built from the drive's recorded state
// without reading the disc's data. The main function settles the error cases first, each with its
// own exit status, then prints the medium and speed sections and leaves the disc, track and
// capacity sections to a helper. Speeds are whole multiples of 1385 KB/s. Output is printed as it
// goes, so an early exit leaves the lines before it on standard output.
std::string speedText(int x) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.1fx1385=%dKB/s", static_cast<double>(x), x * 1385);
    return buf;
}

// The order of the tests matters: a successful write to a medium that grows in place clears its
// finalized flag, so that flag alone would wrongly report such a disc as appendable.
const char* discStatus(const Drive& d) {
    if (d.isBlank()) return "blank";
    if (d.growsInPlace()) return "complete";
    return d.finalized ? "complete" : "appendable";
}

void printTracks(const Drive& d) {
    const MediumKind* k = d.kind();
    int sessions = d.sessionCount();
    bool open = !d.finalized && !d.growsInPlace();
    // An appendable or blank disc counts one more track, the empty one still to be written: two
    // recorded tracks are reported as 3, and a blank disc as 1.
    int tracks = static_cast<int>(d.tracks.size()) + (open || d.isBlank() ? 1 : 0);
    out("READ DISC INFORMATION:\n");
    out(" Disc status:           %s\n", discStatus(d));
    out(" Number of Sessions:    %d\n", sessions + (open || d.isBlank() ? 1 : 0));
    out(" State of Last Session: %s\n", open || d.isBlank() ? "empty" : "complete");
    if (open || d.isBlank()) out(" \"Next\" Track:          %d\n", tracks);
    out(" Number of Tracks:      %d\n", tracks);
    for (size_t i = 0; i < d.tracks.size(); i++) {
        const Track& t = d.tracks[i];
        out("READ TRACK INFORMATION[#%zu]:\n", i + 1);
        out(" Track State:           %s\n",
            k->name == std::string("DVD+R") || k->name == std::string("DVD+R_DL")
                ? "partial/complete"
                : "complete");
        out(" Track Start Address:   %ld*2KB\n", t.start);
        out(" Free Blocks:           0*2KB\n");
        out(" Track Size:            %ld*2KB\n", t.length);
    }
    if (open || d.isBlank()) {
        // A negative address, meaning nothing can be written, is shown as 0.
        long nwa = std::max(0L, d.nextWritable());
        out("READ TRACK INFORMATION[#%d]:\n", tracks);
        out(" Track State:           blank\n");
        out(" Track Start Address:   %ld*2KB\n", nwa);
        out(" Next Writable Address: %ld*2KB\n", nwa);
        out(" Free Blocks:           %ld*2KB\n", d.freeBlocks());
        out(" Track Size:            %ld*2KB\n", d.freeBlocks());
    }
    if (!d.isBlank()) {
        out("FABRICATED TOC:\n");
        for (size_t i = 0; i < d.tracks.size(); i++) {
            out(" Track#%-3zu:             14@%ld\n", i + 1, d.tracks[i].start);
        }
        // The lead-out entry is placed at the end of the recorded data, not at the end of the
        // medium.
        out(" Track#AA :             14@%ld\n", d.usedEnd());
        out(" Multi-session Info:    #%d@%ld\n", sessions, d.lastSessionStart());
    }
    long long cap = d.isBlank() ? 0 : d.usedEnd();
    out("READ CAPACITY:          %lld*2048=%lld\n", cap, cap * 2048);
}

}  // namespace

int mediainfoMain(int argc, char** argv) {
    if (argc < 2) {
        state::recordRun(-1, argc, argv);
        err("usage: %s /dev/dvd\n", progName.c_str());
        return 150;
    }
    // The device is the last argument; anything before it is not interpreted here.
    std::string device = argv[argc - 1];
    Run run = beginRun(device, "dvd+rw-mediainfo", argc, argv);
    if (run.index < 0 || run.noOpen) {
        err("%s: unable to open: No such file or directory\n", device.c_str());
        return 130;
    }
    Drive& d = run.drive;
    out("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", d.vendor.c_str(), d.product.c_str(),
        d.revision.c_str());
    out("GET [CURRENT] CONFIGURATION:\n");
    Fault f;
    // Ends the run with 133 (128 + EIO) and uses one count, so after "notready 2" two runs fail
    // and the third gets past this point.
    if (faults::take(d.index, "dvd+rw-mediainfo", {"notready"}, &f)) {
        err(":-[ GET CONFIGURATION failed with SK=2h/LOGICAL UNIT IS IN PROCESS OF BECOMING "
            "READY]: Input/output error\n");
        return 133;
    }
    // The injected fault is asked for last, so it stays queued while the drive is really empty or
    // open. The status 251 is 128 + ENOMEDIUM on Linux.
    if (!d.hasMedium() || d.trayOpen ||
        faults::take(d.index, "dvd+rw-mediainfo", {"nomedium"}, &f)) {
        err(":-( no media mounted, exiting...\n");
        return 251;
    }
    const MediumKind* k = d.kind();
    if (!k->dvd) {
        err(":-( non-DVD media mounted, exiting...\n");
        return 252;
    }
    // A formatted DVD-RW is in restricted overwrite mode and reports that profile.
    bool overwriteMode = k->name == std::string("DVD-RW") && d.formatted;
    out(" Mounted Media:         %Xh, %s\n", overwriteMode ? 0x13 : k->mediaInfoCode,
        overwriteMode ? "DVD-RW Restricted Overwrite" : k->mediaInfoName);
    out(" Media ID:              SIMDISC/%03d\n", k->mediaInfoCode);
    int max = std::max(1, d.maxSpeed(d.medium));
    out(" Current Write Speed:   %s\n", speedText(max).c_str());
    // Halves with integer division, at most four lines: 16 gives 16, 8, 4, 2, while 6 gives 6, 3,
    // 1 and stops because the next value is 0.
    for (int i = 0, s = max; s >= 1 && i < 4; i++, s /= 2) {
        out(" Write Speed #%d:        %s\n", i, speedText(s).c_str());
    }
    out("GET [CURRENT] PERFORMANCE:\n");
    // Block addresses start at 0, so the last one is the capacity minus 1.
    out(" Write Performance:     %s@0 -> %ld]\n", speedText(max).c_str(), d.capacity - 1);
    out(" Speed Descriptor#0:    00/%ld R@%.1fx1385=%dKB/s W@%s\n", d.capacity - 1,
        static_cast<double>(max), max * 1385, speedText(max).c_str());
    out("READ DVD STRUCTURE[#0h]:\n");
    // Skipping the three letters "DVD" leaves the suffix, such as "+RW"; CD types have already
    // returned above.
    out(" Media Book Type:       %02Xh, DVD%s book [revision %d]\n", k->mediaInfoCode, k->name + 3,
        1);
    out(" Legacy lead-out at:    %ld*2KB=%lld\n", d.capacity,
        static_cast<long long>(d.capacity) * 2048);
    printTracks(d);
    return 0;
}

}  // namespace sim
