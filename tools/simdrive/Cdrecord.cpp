// cdrecord-dummy: the simulated CD writing tool. This file parses the options and answers the
// queries (-version, -help, -scanbus, -inq, -prcap, -atip, -toc, -msinfo, -eject, -load); writing
// and blanking are in CdrecordWrite.cpp. Status goes to standard output, errors and SCSI dumps to
// standard error, exit statuses as the real tool's (255 on aborts).
// Untrusted input: the command line; unknown options end the run with "Bad Option".
#include "Cdrecord.h"

#include <algorithm>
#include <cstring>

#include "Faults.h"
#include "Run.h"
#include "Sense.h"
#include "Util.h"

namespace sim {

namespace {

const char* helpText =
    "Usage: wodim [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\t-verbose,-v\tincrement general verbose level by one\n"
    "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-atip\t\tretrieve and print ATIP data\n"
    "\t-multi\t\tgenerate a TOC that allows multi session\n"
    "\t-nofix\t\tdo not fixate disk after writing tracks\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\t-sao\t\tWrite disk in SAO mode.\n"
    "\t-raw\t\tWrite disk in RAW mode.\n"
    "\t-clone\t\tWrite disk in clone write mode.\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
    "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
    "\t-nopad\t\tDo not pad data tracks (default)\n"
    "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)\n";

const char* blankHelp =
    "Blanking options:\n"
    "\tall\t\tblank the entire disk\n"
    "\tdisc\t\tblank the entire disk\n"
    "\tdisk\t\tblank the entire disk\n"
    "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tsession\t\tblank last session\n";

// Flags that the real tool accepts and that change nothing in the simulation.
const char* ignoredFlags[] = {"-immed",    "-s",         "-silent", "-reset",      "-abort",
                              "-nopad",    "-copy",      "-nocopy", "-scms",       "-preemp",
                              "-nopreemp", "-ignsize",   "-lock",   "-shorttrack", "-noshorttrack",
                              "-fix",      "-setdropts", "-format", "-xa",         "-xa1",
                              "-xa2",      "-mode2",     "-xamix",  "-cdi",        "-clone"};

// The comparison ignores case, so "SONG.WAV" counts as audio. parseOptions uses this to mark such
// a file as an audio track even without -audio.
bool isAudioName(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return endsWith(lower, ".wav") || endsWith(lower, ".au");
}

// Parses the command line; returns false (after the message) on a bad option.
bool parseOptions(int argc, char** argv, CdrOptions* o) {
    // audio stays in force until -data or -audio changes it, whereas next gathers the options
    // meant for the coming track and is stored when its file name appears. Options therefore have
    // to stand before the file they apply to.
    bool audio = false;
    CdrTrack next;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Folds the double dash into a single one, so "--eject" is handled as "-eject".
        // "--devices" is left as it is, and a bare "--" is too short to be folded and ends as a
        // bad option.
        if (a.size() > 2 && a[0] == '-' && a[1] == '-' && a != "--devices") a = a.substr(1);
        size_t eq = a.find('=');
        // The key keeps its equals sign, so "speed=8" gives the key "speed=" and the value "8",
        // and a plain word "speed" cannot match. The split is at the first sign: "driveropts=a=b"
        // has the value "a=b".
        std::string key = eq == std::string::npos ? a : a.substr(0, eq + 1);
        std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
        long long n = 0;
        if (key == "dev=") {
            o->dev = value;
        } else if (a == "-version") {
            o->version = true;
        } else if (a == "-help" || a == "-h") {
            o->help = true;
        } else if (a == "-scanbus") {
            o->scanbus = true;
        } else if (a == "--devices" || a == "-devices") {
            o->devices = true;
        } else if (a == "-inq") {
            o->inq = true;
        } else if (a == "-prcap") {
            o->prcap = true;
        } else if (a == "-checkdrive") {
            o->checkdrive = true;
        } else if (a == "-atip") {
            o->atip = true;
        } else if (a == "-toc") {
            o->toc = true;
        } else if (a == "-msinfo") {
            o->msinfo = true;
        } else if (a == "-eject") {
            o->eject = true;
        } else if (a == "-load") {
            o->load = true;
        } else if (a.size() > 1 && a[0] == '-' &&
                   a.find_first_not_of("v", 1) == std::string::npos) {
            // The condition accepts a dash followed by nothing but the letter v, so each letter
            // counts: "-vvv" adds 3. Capitals are counted apart in scsiVerbose, which controls the
            // SCSI traces and not the header lines.
            o->verbose += static_cast<int>(a.size() - 1);
        } else if (a == "-verbose") {
            o->verbose++;
        } else if (a.size() > 1 && a[0] == '-' &&
                   a.find_first_not_of("V", 1) == std::string::npos) {
            o->scsiVerbose += static_cast<int>(a.size() - 1);
        } else if (a == "-Verbose") {
            o->scsiVerbose++;
        } else if (key == "blank=") {
            o->blank = value;
        } else if (a == "-multi") {
            o->multi = true;
        } else if (a == "-dummy") {
            o->dummy = true;
        } else if (a == "-overburn") {
            o->overburn = true;
        } else if (a == "-waiti") {
            o->waiti = true;
        } else if (a == "-text") {
            o->text = true;
        } else if (a == "-useinfo") {
            o->useinfo = true;
        } else if (a == "-nofix") {
            o->nofix = true;
        } else if (a == "-force") {
            o->force = true;
        } else if (a == "-swab") {
            o->swab = true;
        } else if (a == "-tao") {
            // When several modes are given the last one wins. modeGiven lets later code tell a
            // mode asked for from the default.
            o->mode = "TAO";
            o->modeGiven = true;
        } else if (a == "-dao" || a == "-sao") {
            o->mode = "SAO";
            o->modeGiven = true;
        } else if (a == "-raw" || a == "-raw96r" || a == "-raw96p" || a == "-raw16") {
            // The raw variants are not kept apart: "-raw16" ends up as the same mode string as
            // "-raw96r".
            o->mode = "RAW/RAW96R";
            o->modeGiven = true;
        } else if (key == "speed=") {
            // Negative numbers are refused, but 0 is accepted; cdrSpeedFor treats it like a
            // missing speed and uses the maximum of the drive.
            if (!parseLong(value, &n) || n < 0) {
                err("%s: Bad speed value '%s'.\n", progName.c_str(), value.c_str());
                return false;
            }
            o->speed = static_cast<int>(n);
        } else if (key == "gracetime=") {
            if (!parseLong(value, &n) || n < 0 || n > 999) {
                err("%s: Bad gracetime value '%s'.\n", progName.c_str(), value.c_str());
                return false;
            }
            o->gracetime = static_cast<int>(n);
        } else if (key == "driveropts=") {
            o->driveropts = value;
        } else if (key == "fs=") {
            if (!parseSize(value, &n)) return false;
            // Sizes below 64 KiB are raised to it, so "fs=0" gives a buffer of 65536 bytes.
            o->fifoSize = std::max(64LL * 1024, n);
        } else if (key == "tsize=") {
            // The size goes into next and so belongs to the one file that follows, not to the
            // whole run.
            if (!parseSize(value, &next.tsize)) {
                err("%s: Bad tsize value '%s'.\n", progName.c_str(), value.c_str());
                return false;
            }
        } else if (key == "padsize=") {
            if (!parseSize(value, &next.padsize)) {
                err("%s: Bad padsize value '%s'.\n", progName.c_str(), value.c_str());
                return false;
            }
        } else if (a == "-pad") {
            next.pad = true;
        } else if (a == "-isosize") {
            next.isosize = true;
        } else if (a == "-audio") {
            audio = true;
        } else if (a == "-data") {
            // An unknown name=value word is skipped unless a slash comes before the equals sign.
            // "timeout=40" has no slash, and npos is larger than eq, so it is ignored; in
            // "/tmp/a=b.iso" the slash is at 0, so the word goes on to be a track. The known
            // name=value options must be tested before this branch.
            audio = false;
        } else if (eq != std::string::npos && a[0] != '-' && a.find('/') > eq) {
            // Other name=value options of the real tool (timeout=, ts=, mcn=, ...).
        } else if (std::find_if(std::begin(ignoredFlags), std::end(ignoredFlags),
                                [&](const char* f) { return a == f; }) != std::end(ignoredFlags)) {
        } else if (a.size() > 1 && a[0] == '-') {
            // Comes after the known and the ignored options, so whatever still starts with a dash
            // is unknown. The message shows the argument as typed, before the double dash was
            // folded. A lone "-" is too short for this branch and becomes a track path.
            err("%s: Bad Option: %s.\n", progName.c_str(), argv[i]);
            err("Usage: wodim [options] track1...trackn\n");
            return false;
        } else {
            next.path = a;
            // The file name can make a track audio but -data cannot undo that: "-data x.wav" still
            // gives an audio track.
            next.audio = audio || isAudioName(a);
            o->tracks.push_back(next);
            // Resetting next makes tsize=, padsize= and -isosize count for one track: in "-isosize
            // a.iso b.iso" the second file does not have the flag.
            bool keepPad = next.pad;
            next = CdrTrack();
            next.pad = keepPad;  // -pad stays in force for the following tracks
        }
    }
    return true;
}

void printVersion() {
    err("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n");
    err("Wodim 1.1.11\n");
    err("Copyright (C) 2006 Cdrkit suite contributors\n");
    err("Based on works from <redacted>, Copyright (C) 1995-2006, <redacted>\n");
}

// The answer when there is no drive to work with: the state lists none, or the name given leads to
// none. The 255 returned becomes the exit status.
int cannotOpen() {
    err("%s: No such file or directory. \n", progName.c_str());
    err("Cannot open SCSI driver!\n");
    err("For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n");
    err("For possible transport specifiers try 'wodim dev=help'.\n");
    err("For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n");
    err("the wodim documentation.\n");
    return 255;
}

// The answer for a drive that was found but whose run is marked noOpen, so the message names the
// device. The status is the same as in cannotOpen.
int cannotOpenDevice(const std::string& dev) {
    err("%s: No such device or address. Cannot open '%s'.\n", progName.c_str(), dev.c_str());
    err("Cannot open SCSI driver!\n");
    err("For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n");
    err("For possible transport specifiers try 'wodim dev=help'.\n");
    return 255;
}

// Cuts or fills to exactly width characters, as the fixed-width fields of an inquiry answer need:
// "ABC" at width 8 gets five spaces, and a longer name loses its end.
std::string padded(const std::string& s, size_t width) {
    std::string r = s.substr(0, width);
    r.resize(width, ' ');
    return r;
}

// Collects the drives first, since the highest bus number must be known before the listing starts.
// Each bus up to that number is then printed with its 8 targets, whether a drive sits there or
// not.
int scanbus() {
    state::ensureInitialised();
    std::vector<Drive> drives;
    for (int i : state::driveIndexes()) {
        Drive d;
        if (state::load(i, &d)) drives.push_back(d);
    }
    if (drives.empty()) return cannotOpen();
    int maxBus = 0;
    for (const Drive& d : drives) {
        int bus = 0;
        // An address has the form "bus,target,lun" and the conversion stops at the first comma. If
        // no number can be read, bus keeps its 0.
        sscanf(d.address.c_str(), "%d", &bus);
        maxBus = std::max(maxBus, bus);
    }
    err("Linux sg driver version: 3.5.27\n");
    for (int bus = 0; bus <= maxBus; bus++) {
        out("scsibus%d:\n", bus);
        for (int target = 0; target < 8; target++) {
            std::string address =
                std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(0);
            // The address searched for ends in lun 0, so a drive at another lun does not appear.
            // The loop has no break: of two drives with the same address, the later one is shown.
            const Drive* found = nullptr;
            for (const Drive& d : drives) {
                if (d.address == address) found = &d;
            }
            // The number in front of the bracket is the bus times 100 plus the target, so bus 1,
            // target 3 is listed as 103.
            out("\t%s%s%3d) ", address.c_str(), address.size() < 8 ? "\t" : " ",
                bus * 100 + target);
            if (found) {
                out("'%s' '%s' '%s' Removable CD-ROM\n", padded(found->vendor, 8).c_str(),
                    padded(found->product, 16).c_str(), padded(found->revision, 4).c_str());
            } else {
                out("*\n");
            }
        }
    }
    return 0;
}

int listDevices() {
    state::ensureInitialised();
    std::vector<int> indexes = state::driveIndexes();
    out("%s: Overview of accessible drives (%zu found) :\n", progName.c_str(), indexes.size());
    out("-------------------------------------------------------------------------\n");
    int n = 0;
    for (int i : indexes) {
        Drive d;
        if (!state::load(i, &d)) continue;
        // n goes up just for drives that load, so the numbers printed have no gaps even when an
        // index is skipped.
        out("%2d  dev='%s'\trwrw-- : '%s' '%s'\n", n++, d.rawDevice().c_str(), d.vendor.c_str(),
            d.product.c_str());
    }
    out("-------------------------------------------------------------------------\n");
    return 0;
}

// Prints nothing unless -v was given. The three numbers start at 0, so an address that cannot be
// parsed in full shows zeros for the missing parts.
void printHeader(const CdrOptions& o, const Drive& d) {
    if (o.verbose == 0) return;
    int bus = 0, target = 0, lun = 0;
    sscanf(d.address.c_str(), "%d,%d,%d", &bus, &target, &lun);
    out("scsidev: '%s'\n", o.dev.c_str());
    out("scsibus: %d target: %d lun: %d\n", bus, target, lun);
    out("Linux sg driver version: 3.5.27\n");
    out("Wodim version: 1.1.11\n");
    out("SCSI buffer size: 64512\n");
}

// The widths 8, 16 and 4 are those of the vendor, product and revision fields in a standard SCSI
// inquiry answer, so a reader of this output finds padded names between the quotes.
void printInquiry(const Drive& d) {
    out("Device type    : Removable CD-ROM\n");
    out("Version        : 5\n");
    out("Response Format: 2\n");
    out("Capabilities   : \n");
    out("Vendor_info    : '%s'\n", padded(d.vendor, 8).c_str());
    out("Identification : '%s'\n", padded(d.product, 16).c_str());
    out("Revision       : '%s'\n", padded(d.revision, 4).c_str());
    out("Device seems to be: %s.\n",
        d.isDvdDrive() ? "Generic mmc2 DVD-R/DVD-RW" : "Generic mmc CD-RW");
}

// Shows one rate as multiples of the CD and DVD base speeds, by whole-number division. 8448 kB/s
// gives 8448 / 176 = 48 for CD and 8448 / 1385 = 6 for DVD.
void printSpeed(const char* label, int kbs) {
    out("  %s: %5d kB/s", label, kbs);
    out(" (CD %3ux,", static_cast<unsigned>(kbs / 176));
    out(" DVD %2ux)\n", static_cast<unsigned>(kbs / 1385));
}

void does(const char* what, bool flag) {
    out("  Does %s%s\n", flag ? "" : "not ", what);
}

// The write lines for disc types follow canWrite and the DVD read lines follow isDvdDrive; the
// speeds come from the CD-R maximum. The other lines are fixed text, the same for each drive.
void printCapabilities(const Drive& d) {
    bool dvd = d.isDvdDrive();
    out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    does("read CD-R media", true);
    does("write CD-R media", d.canWrite("CD-R"));
    does("read CD-RW media", true);
    does("write CD-RW media", d.canWrite("CD-RW"));
    does("read DVD-ROM media", dvd);
    does("read DVD-R media", dvd);
    does("write DVD-R media", d.canWrite("DVD-R"));
    does("read DVD-RAM media", dvd);
    does("write DVD-RAM media", d.canWrite("DVD-RAM"));
    does("support test writing", true);
    out("\n");
    does("read Mode 2 Form 1 blocks", true);
    does("read Mode 2 Form 2 blocks", true);
    does("read digital audio blocks", true);
    does("restart non-streamed digital audio reads accurately", true);
    does("support Buffer-Underrun-Free recording", true);
    does("read multi-session CDs", true);
    does("read fixed-packet CD media using Method 2", true);
    does("read CD bar code", false);
    does("read R-W subcode information", true);
    does("return R-W subcode de-interleaved and error-corrected", true);
    does("read raw P-W subcode data from lead in", true);
    does("return CD media catalog number", true);
    does("return CD ISRC information", true);
    does("support C2 error pointers", true);
    does("deliver composite A/V data", false);
    out("\n");
    does("play audio CDs", true);
    out("  Number of volume control levels: 256\n");
    does("support individual volume control setting for each channel", true);
    does("support independent mute setting for each channel", true);
    does("support digital output on port 1", false);
    does("support digital output on port 2", false);
    out("\n");
    out("  Loading mechanism type: tray\n");
    does("support ejection of CD via START/STOP command", true);
    does("lock media on power up via prevent jumper", false);
    does("allow media to be locked in the drive via PREVENT/ALLOW command", true);
    out("  Is not currently in a media-locked state\n");
    does("support changing side of disk", false);
    does("have load-empty-slot-in-changer feature", false);
    does("support Individual Disk Present feature", false);
    out("\n");
    // Takes the CD-R speed and not that of the loaded disc, so the answer does not depend on the
    // medium. The floor of 1 avoids a rate of 0.
    int maxCd = std::max(d.maxSpeed("CD-R"), 1);
    printSpeed("Maximum read  speed", maxCd * 176);
    printSpeed("Current read  speed", maxCd * 176);
    printSpeed("Maximum write speed", maxCd * 176);
    printSpeed("Current write speed", maxCd * 176);
    out("  Rotational control selected: CLV/PCAV\n");
    out("  Buffer size in KB: 2048\n");
    out("  Copy management revision supported: 1\n");
    std::vector<int> speeds;
    // Each step is two thirds of the one before, rounded down, until it falls below 4. From 48
    // this gives 48, 32, 21, 14, 9, 6 and 4, so 7 speeds are announced. A drive slower than 4 gets
    // an empty list.
    for (int s = maxCd; s >= 4; s = s * 2 / 3) speeds.push_back(s);
    out("  Number of supported write speeds: %zu\n", speeds.size());
    for (size_t i = 0; i < speeds.size(); i++) {
        int kbs = speeds[i] * 176;
        out("  Write speed # %zu:", i);
        out(" %5d kB/s", kbs);
        out(" %s", "CLV/PCAV");
        out(" (CD %3ux,", static_cast<unsigned>(kbs / 176));
        out(" DVD %2ux)\n", static_cast<unsigned>(kbs / 1385));
    }
    out("\nSupported CD-RW media types according to MMC-4 feature 0x37:\n");
    does("write multi speed       CD-RW media", d.canWrite("CD-RW"));
    does("write high  speed       CD-RW media", d.canWrite("CD-RW"));
    does("write ultra high speed  CD-RW media", false);
    does("write ultra high speed+ CD-RW media", false);
}

// Converts a block address to disc time. The 150 frames added are the two seconds before block 0,
// so address 0 becomes 00:02:00 and address 16 becomes 00:02:16. Addresses below -150 are clamped
// to time 0.
void msf(long lba, int* m, int* s, int* f) {
    long frames = lba + 150;
    if (frames < 0) frames = 0;
    *m = static_cast<int>(frames / (60 * 75));
    *s = static_cast<int>((frames / 75) % 60);
    *f = static_cast<int>(frames % 75);
}

// The figure in brackets is the address in units of 512 bytes, four to a block of 2048: address
// 1000 is shown as 4000. The control value is printed in hexadecimal.
void printTocLine(const char* label, long lba, int control, int mode) {
    int m, s, f;
    msf(lba, &m, &s, &f);
    out("%slba: %9ld (%9ld) %02d:%02d:%02d adr: 1 control: %X mode: %d\n", label, lba, lba * 4, m,
        s, f, control, mode);
}

// Faults come before the real answer, so they act on a blank disc as well. The return value
// matters to cdrecordMain: anything but 0 keeps it from going on to -msinfo, blanking or writing.
int printToc(const Drive& d) {
    Fault f;
    // This fault replaces nothing: if stall returns, the function goes on and may still meet one
    // of the next two faults or print the normal table.
    if (faults::take(d.index, "cdrecord", {"tochang"}, &f)) faults::stall(f);
    if (faults::take(d.index, "cdrecord", {"toccrash", "tocgarbage"}, &f)) {
        if (f.kind == "tocgarbage") {
            // Unreadable text together with status 0: the exit status alone does not show that the
            // table is useless, so whoever reads it must check the text.
            out("\x01\x7f garbled: 0x3f 0x3f\n#####\n");
            return 0;
        }
        out("first: 1 last %zu\n", d.tracks.size());
        // The first line has to be flushed before the crash, since text still in the stdio buffer
        // can be lost when a process ends abruptly. The reader then sees a table that breaks off
        // after its first line.
        fflush(stdout);
        faults::crash();
    }
    if (d.isBlank()) {
        err("%s: Cannot read TOC header\n", progName.c_str());
        err("%s: Cannot read TOC/PMA\n", progName.c_str());
        return 255;
    }
    out("first: 1 last %zu\n", d.tracks.size());
    for (size_t i = 0; i < d.tracks.size(); i++) {
        const Track& t = d.tracks[i];
        char label[32];
        snprintf(label, sizeof label, "track: %3zu ", i + 1);
        // A data track has control 4 and mode 1, an audio track 0 for both. These two columns are
        // what tells the kinds apart in the listing.
        printTocLine(label, t.start, t.audio ? 0 : 4, t.audio ? 0 : 1);
    }
    // The lead-out begins where the last track ends: a last track at 1000 with 5000 blocks puts it
    // at 6000. Its mode of -1 sets the line apart from real tracks. The blank check above must
    // come first, as back() needs a track.
    const Track& last = d.tracks.back();
    printTocLine("track:lout ", last.start + last.length, last.audio ? 0 : 4, -1);
    return 0;
}

// Prints the start of the last session and the next writable address as "start,next", the pair
// genisoimage takes for its -C option. A blank disc has no session to report and a negative next
// address means that nothing can be appended; both give 255.
int printMsinfo(const CdrOptions& o, const Drive& d) {
    if (d.isBlank()) {
        err("%s: Cannot read session offset\n", progName.c_str());
        return 255;
    }
    long start = d.lastSessionStart();
    // The extra line appears with -v. Without it the pair stands alone, because cdrecordMain also
    // holds back its header and inquiry lines for a quiet -msinfo.
    if (o.verbose) out("session offset: %ld\n", start);
    long nwa = d.nextWritable();
    if (nwa < 0) {
        err("%s: Cannot read first writable address\n", progName.c_str());
        return 255;
    }
    out("%ld,%ld\n", start, nwa);
    return 0;
}

}  // namespace

// The choice depends on what the drive is, not on the disc in it, so a CD in a DVD writer still
// gets the DVD driver lines. -checkdrive can therefore call this without a medium test.
void cdrPrintDriverLines(const Drive& d) {
    if (d.isDvdDrive()) {
        out("Using generic SCSI-3/mmc DVD-R(W) driver (mmc_mdvd).\n");
        out("Driver flags   : DVD MMC-3 SWABAUDIO BURNFREE \n");
    } else {
        out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
        out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    }
    out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
}

// Prints nothing when there is no medium kind. For a DVD it stops after the profile lines, since
// ATIP data exists on recordable CDs alone.
void cdrPrintAtip(const Drive& d) {
    const MediumKind* k = d.kind();
    if (!k) return;
    out("Current: 0x%04X (%s)\n", k->profile, k->profileName);
    if (k->dvd) {
        out("Profile: 0x%04X (%s) (current)\n", k->profile, k->profileName);
        out("Profile: 0x0010 (DVD-ROM) \n");
        return;
    }
    // "(current)" moves between the CD-RW and the CD-R line with the erasable flag, so exactly one
    // of the two carries it.
    out("Profile: 0x000A (CD-RW) %s\n", k->erasable ? "(current)" : "");
    out("Profile: 0x0009 (CD-R) %s\n", k->erasable ? "" : "(current)");
    out("Profile: 0x0008 (CD-ROM) \n");
    int m, s, f;
    out("ATIP info from disk:\n");
    out("  Indicated writing power: %d\n", k->erasable ? 2 : 5);
    if (k->erasable) out("  Reference speed: 2\n");
    out("  Is %sunrestricted\n", "not ");
    out("  Is %serasable\n", k->erasable ? "" : "not ");
    msf(-11634 - 150 + 150, &m, &s, &f);
    // The time is written out as constants because msf clamps negative frames to 0. It counts back
    // from 100 minutes: -11634 + 150 is -11484, and 450000 - 11484 = 438516 frames, which is
    // 97:26/66.
    out("  ATIP start of lead in:  %ld (%02d:%02d/%02d)\n", -11634L, 97, 26, 66);
    // Taking 150 off cancels the 150 that msf adds, so the time shown is that of the capacity
    // itself: 359849 blocks give 79:57/74.
    msf(d.capacity - 150, &m, &s, &f);
    out("  ATIP start of lead out: %ld (%02d:%02d/%02d)\n", d.capacity, m, s, f);
    if (k->erasable) {
        out("  1T speed low:  4 1T speed high: 10\n");
        out("  2T speed low:  4 2T speed high:  0 (reserved val  0)\n");
        out("  power mult factor: 1 5\n");
        out("  recommended erase/write power: 5\n");
        out("  A1 values: 02 4A B0\n");
        out("  A2 values: 5A 32 0A\n");
        out("Disk type:    Phase change\n");
        out("Manuf. index: 9\n");
        out("Manufacturer: Ritek Co.\n");
    } else {
        out("Disk type:    Long strategy type (Cyanine, AZO or similar)\n");
        out("Manuf. index: 3\n");
        out("Manufacturer: CMC Magnetics Corporation\n");
    }
}

// A missing or zero speed means the maximum for the loaded medium, and a request can lower it but
// not exceed it: with a maximum of 24, speed=8 gives 8 and speed=40 gives 24. The result is at
// least 1.
int cdrSpeedFor(const CdrOptions& o, const Drive& d) {
    int max = std::max(1, d.maxSpeed(d.medium));
    if (o.speed <= 0) return max;
    return std::min(o.speed, max);
}

// The gate in front of the steps that touch the disc. It closes an open tray first, as a disc on
// an open tray would otherwise be refused, and then tests readiness. On false the failure has
// already been reported and cdrecordMain ends with 255.
bool cdrNeedMedium(const CdrOptions& o, Drive& d) {
    if (d.trayOpen) updateDrive(d, [](Drive& x) { x.closeTray(); });
    Fault f;
    bool verbose = o.scsiVerbose > 0;
    // Tested before the medium, so a drive with this fault reports that it is becoming ready even
    // when it is empty.
    if (faults::take(d.index, "cdrecord", {"notready"}, &f)) {
        dumpFailure(testUnitReady(), becomingReady(), verbose, d.address);
        err("%s: No disk / Wrong disk!\n", progName.c_str());
        return false;
    }
    // The fault is asked for just when a disc is really there. The tray was dealt with above,
    // hence the plain false handed to mediumNotPresent, where inquiry passes the state of the
    // tray.
    if (!d.hasMedium() || faults::take(d.index, "cdrecord", {"nomedium"}, &f)) {
        dumpFailure(testUnitReady(), mediumNotPresent(false), verbose, d.address);
        err("%s: No disk / Wrong disk!\n", progName.c_str());
        return false;
    }
    if (verbose) traceOk(d.address, testUnitReady());
    return true;
}

// -inq: the inquiry answer, with the unit-ready test traced when asked with -V (the server learns
// from that trace whether a disc is in the drive, and whether the tray is open).
static int inquiry(const CdrOptions& o, Drive& d) {
    // Unlike cdrNeedMedium this leaves the tray as it is, since asking must not change what is
    // being asked about. A drive that is not ready is reported through dumpFailure, but the
    // inquiry is still printed and the status stays 0.
    bool verbose = o.scsiVerbose > 0;
    Fault f;
    if (faults::take(d.index, "cdrecord", {"notready"}, &f)) {
        dumpFailure(testUnitReady(), becomingReady(), verbose, d.address);
    } else if (!d.hasMedium() || d.trayOpen ||
               faults::take(d.index, "cdrecord", {"nomedium"}, &f)) {
        dumpFailure(testUnitReady(), mediumNotPresent(d.trayOpen), verbose, d.address);
    } else if (verbose) {
        traceOk(d.address, testUnitReady());
    }
    if (verbose) traceOk(d.address, inquiryCommand());
    printInquiry(d);
    return 0;
}

// Called when at least one of -load and -eject was given. If both are, -load wins and the tray
// ends up closed.
static int ejectOrLoad(const CdrOptions& o, Drive& d) {
    if (o.load) {
        updateDrive(d, [](Drive& x) { x.closeTray(); });
    } else {
        updateDrive(d, [](Drive& x) { x.openTray(); });
    }
    return 0;
}

// Names the options that need a disc in the drive. -inq, -prcap and -checkdrive are left out
// because cdrecordMain answers them before the medium test.
static bool hasWork(const CdrOptions& o) {
    return o.atip || o.toc || o.msinfo || !o.blank.empty() || !o.tracks.empty();
}

// Goes from what needs no drive, to what needs a drive, to what needs a disc, and returns at the
// first group that settles the run. The early answers are recorded with index -1; from beginRun
// on, the steps share the one drive state held in run.
int cdrecordMain(int argc, char** argv) {
    CdrOptions o;
    if (!parseOptions(argc, argv, &o)) {
        state::recordRun(-1, argc, argv);
        return 255;
    }
    if (o.version) {
        state::recordRun(-1, argc, argv);
        printVersion();
        return 0;
    }
    if (o.help) {
        state::recordRun(-1, argc, argv);
        err("%s", helpText);
        return 0;
    }
    // Has to be caught before a device is looked for: "blank=help" is a request for text, and
    // further down it would count as work and reach the blanking code.
    if (o.blank == "help") {
        state::recordRun(-1, argc, argv);
        err("%s", blankHelp);
        return 0;
    }
    if (o.scanbus || o.devices) {
        state::ensureInitialised();
        state::recordRun(-1, argc, argv);
        // With both listings asked for, -scanbus takes precedence.
        return o.scanbus ? scanbus() : listDevices();
    }
    if (o.dev.empty()) {
        err("Device was not specified. Trying to find an appropriate drive...\n");
        state::ensureInitialised();
        std::vector<int> drives = state::driveIndexes();
        if (drives.empty()) {
            state::recordRun(-1, argc, argv);
            return cannotOpen();
        }
        // The first index in the list is taken, and the choice is stored in o.dev so that the
        // header and the error messages name it like a device given by hand.
        o.dev = "/dev/sr" + std::to_string(drives.front());
        err("Detected CD-R drive: %s\n", o.dev.c_str());
    }
    // True when -load comes without a query and without work; -eject or -v beside it make no
    // difference. beginRun receives the opposite as its last argument.
    bool onlyLoad = o.load && !o.inq && !o.prcap && !o.checkdrive && !hasWork(o);
    Run run = beginRun(o.dev, "cdrecord", argc, argv, !onlyLoad);
    if (run.index < 0) return cannotOpen();
    if (run.noOpen) return cannotOpenDevice(o.dev);
    // A reference, not a copy: the steps below that take a Drive& work on the state held in run.
    Drive& d = run.drive;

    bool quiet = o.msinfo && o.verbose == 0;  // -msinfo prints only its answer
    if (!quiet) printHeader(o, d);
    // The queries exclude each other in this order, and each returns before the work options are
    // looked at: "-inq -toc" prints the inquiry and no table of contents.
    if (o.inq) return inquiry(o, d);
    if (!quiet) printInquiry(d);
    if (o.prcap) {
        printCapabilities(d);
        return 0;
    }
    if (o.checkdrive) {
        cdrPrintDriverLines(d);
        return 0;
    }
    // Tray movements without other work are settled before cdrNeedMedium, which would close an
    // open tray and refuse a drive without a disc, although loading and ejecting need none.
    if (!hasWork(o)) {
        if (o.load || o.eject) return ejectOrLoad(o, d);
        err("%s: No tracks specified. Need at least one.\n", progName.c_str());
        return 255;
    }
    if (!cdrNeedMedium(o, d)) return 255;
    if (!quiet) cdrPrintDriverLines(d);
    // Each step runs only while status is still 0, so a failed -toc keeps the disc from being
    // blanked or written. Blanking stands before writing, so that "blank=fast" together with a
    // track writes to the disc just erased.
    int status = 0;
    if (o.atip) cdrPrintAtip(d);
    if (o.toc) status = printToc(d);
    if (o.msinfo && status == 0) status = printMsinfo(o, d);
    if (!o.blank.empty() && status == 0) status = cdrecordBlank(o, d);
    if (!o.tracks.empty() && status == 0) status = cdrecordWrite(o, d);
    // Not tied to status: the disc comes out after a failed write as well, and the failure is
    // still returned. A run refused by cdrNeedMedium has left before this point and does not open
    // the tray.
    if (o.eject) updateDrive(d, [](Drive& x) { x.openTray(); });
    return status;
}

}  // namespace sim
