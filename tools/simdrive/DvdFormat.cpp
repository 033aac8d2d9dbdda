// dvd+rw-format-dummy: formats (or blanks) a rewritable DVD in a simulated drive, with the real
// tool's "* formatting" progress on standard error: redrawn in place with backspaces, or whole
// lines with -gui. Like the real tool, once formatting has begun the exit status is 0 whatever
// happens; complaints before that exit with 128 + errno.
// Untrusted input: the command line (the device is matched against known drives only).
#include <cerrno>
#include <string>

#include "Faults.h"
#include "Run.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

void progress(bool gui, const char* action, int seconds) {
    if (gui) {
        // For 20 seconds this prints seven lines, from 0.0% to 90.0% in steps of 15.
        for (int i = 0; i <= seconds; i += 3) {
            err("* %s %.1f%%\n", action, 100.0 * i / seconds);
            simSleep(3);
        }
        return;
    }
    err("* %s .", action);
    // Length of the text to erase next: at first the single dot, then the last percentage. "5.0%"
    // takes four backspaces, "10.0%" five.
    int len = 1;
    for (int i = 1; i <= seconds; i++) {
        simSleep(1);
        std::string back(static_cast<size_t>(len), '\b');
        char text[32];
        int n = snprintf(text, sizeof text, "%.1f%%", 100.0 * i / seconds);
        err("%s%s", back.c_str(), text);
        len = n;
    }
}

}  // namespace

int dvdFormatMain(int argc, char** argv) {
    bool force = false, gui = false, blank = false, leadOut = false;
    std::string device;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A prefix match, so "-force=full" counts too; "-blank" works the same way.
        if (startsWith(a, "-force")) {
            force = true;
        } else if (startsWith(a, "-blank")) {
            blank = true;
        } else if (a == "-lead-out") {
            leadOut = true;
        } else if (startsWith(a, "-g")) {
            gui = true;
        } else if (startsWith(a, "-ssa")) {
        } else if (!a.empty() && a[0] != '-') {
            device = a;
        }
    }
    err("* BD/DVD\xc2\xb1RW/-RAM format utility by <redacted>, version 7.1.\n");
    if (device.empty()) {
        state::recordRun(-1, argc, argv);
        err("- usage: %s [-force[=full]] [-lead-out|-blank[=full]]\n", progName.c_str());
        err("         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
        return 0;
    }
    Run run = beginRun(device, "dvd+rw-format", argc, argv);
    if (run.index < 0 || run.noOpen) {
        err(":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
        return 128 + ENOENT;
    }
    Drive& d = run.drive;
    Fault f;
    // The fault is asked for last, so an empty drive or open tray does not use up a queued one.
    if (!d.hasMedium() || d.trayOpen ||
        faults::take(d.index, "dvd+rw-format", {"nomedium", "notready"}, &f)) {
        err(":-( no media mounted, exiting...\n");
        return 128 + ENOMEDIUM;
    }
    const MediumKind* k = d.kind();
    if (!k->dvd || !k->erasable) {
        err(":-( mounted media doesn't appear to be DVD\xc2\xb1RW or DVD-RAM\n");
        return 128 + EMEDIUMTYPE;
    }
    // Blocks hold 2048 bytes and the unit is decimal: 2295104 blocks show as 4.7GB.
    double gb = static_cast<double>(d.capacity) * 2048 / 1e9;
    if (d.medium == "DVD-RW") {
        err("* %.1fGB DVD-RW media in %s mode detected.\n", gb,
            d.formatted ? "Restricted Overwrite" : "Sequential");
    } else {
        err("* %.1fGB %s media detected.\n", gb, d.medium.c_str());
    }
    // Without an option that asks for more, a formatted disc is left unchanged, and this counts as
    // success.
    if (d.formatted && !force && !blank && !leadOut) {
        err("- media is already formatted, lead-out is currently at\n");
        // One block is 2 KiB, hence the doubling.
        err("  %ld KiB which is %.1f%% of total capacity.\n", d.capacity * 2, 100.0);
        err("- you have the option to re-run %s with:\n", progName.c_str());
        err("  -lead-out  to simply relocate lead-out closer to outer edge;\n");
        err("  -force     to enforce new format or to reformat...\n");
        return 0;
    }
    const char* action = blank ? "blanking" : leadOut ? "relocating lead-out" : "formatting";
    progress(gui, action, 20);
    updateDrive(d, [&](Drive& x) {
        // Relocating the lead-out keeps the tracks and data; formatting and blanking discard them.
        if (!leadOut) x.wipe();
        // Set here because wipe() leaves the flag as it was. Blanking clears it, which returns a
        // DVD-RW to sequential mode.
        x.formatted = !blank;
    });
    err("\n");
    return 0;
}

}  // namespace sim
