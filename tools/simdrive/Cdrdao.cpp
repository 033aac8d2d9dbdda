// cdrdao-dummy: the simulated disc-at-once tool. "copy" copies the disc of --source-device to the
// blank medium of --device (data and audio tracks as they are), with the real tool's report and
// "Wrote N of M MB (Buffers ...)." progress lines redrawn with a trailing carriage return, all on
// standard error. "scanbus" lists the drives, "disk-info" describes a medium. Exit status 1 on
// setup failures, as the real tool's.
// Untrusted input: the command line (devices are matched against known drives only).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Corrupt.h"
#include "DiscWriter.h"
#include "Faults.h"
#include "Run.h"
#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

// A speed of 0 means that no usable --speed was given; copy then takes the speed of the drive.
struct DaoOptions {
    std::string command;
    std::string device, source;
    bool simulate = false, multi = false, onTheFly = false;
    int speed = 0;
};

// Splits a block count at 75 blocks a second and 4500 a minute, without adding the two-second
// offset of disc addresses. For 10000 blocks: 10000 / 4500 = 2, 133 % 60 = 13 and 10000 % 75 = 25,
// which gives "02:13:25".
void msf(long blocks, char* buf, size_t size) {
    snprintf(buf, size, "%02ld:%02ld:%02ld", blocks / 4500, (blocks / 75) % 60, blocks % 75);
}

void printDevice(const Drive& d, const std::string& name) {
    err("%s: %s %s\tRev: %s\n", name.c_str(), d.vendor.c_str(), d.product.c_str(),
        d.revision.c_str());
    err("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
}

// Finds the drive called name and copies its state into *d, which is left untouched on failure.
// With record the drive comes from beginRun, which is handed the command line; without it the
// state is merely resolved and loaded. copy uses the second way for its source, so one command
// goes through beginRun once.
bool openDrive(const std::string& name, const char* tool, int argc, char** argv, Drive* d,
               bool record) {
    Run run;
    if (record) {
        run = beginRun(name, tool, argc, argv);
    } else {
        run.index = state::resolve(name);
        if (run.index >= 0) state::load(run.index, &run.drive);
    }
    // A name that matches no drive (a negative index) and a run marked noOpen end in the same two
    // messages, so the caller of the tool cannot tell them apart.
    if (run.index < 0 || run.noOpen) {
        err("ERROR: Unable to open SCSI device %s: No such file or directory.\n", name.c_str());
        err("ERROR: Cannot setup device %s.\n", name.c_str());
        return false;
    }
    *d = run.drive;
    return true;
}

// The leadout lines read d.tracks.back(), so the drive must have at least one track. copy calls
// this after it has refused a blank source.
void printToc(const Drive& d) {
    err("Track   Mode    Flags  Start                Length\n");
    err("------------------------------------------------------------\n");
    char a[32], b[32];
    for (size_t i = 0; i < d.tracks.size(); i++) {
        const Track& t = d.tracks[i];
        msf(t.start, a, sizeof a);
        msf(t.length, b, sizeof b);
        // Track numbers count from 1 while the vector counts from 0. The flags column is 4 for a
        // data track and 0 for an audio track.
        err("%2zu      %-5s   %d      %s(%6ld)     %s(%6ld)\n", i + 1, t.audio ? "AUDIO" : "DATA",
            t.audio ? 0 : 4, a, t.start, b, t.length);
    }
    msf(d.usedEnd(), a, sizeof a);
    err("Leadout %-5s   %d      %s(%6ld)\n\n", d.tracks.back().audio ? "AUDIO" : "DATA",
        d.tracks.back().audio ? 0 : 4, a, d.usedEnd());
}

// Checks the source, then the target, then the size, and writes track by track after that. The
// recorded state of the target changes at the very end, so each error return before that point
// leaves its track list as it was.
int copy(const DaoOptions& o, int argc, char** argv) {
    Drive src, dst;
    if (!openDrive(o.source, "cdrdao", argc, argv, &src, false)) return 1;
    if (!openDrive(o.device, "cdrdao", argc, argv, &dst, true)) return 1;
    printDevice(dst, o.device);
    err("Source: ");
    printDevice(src, o.source);
    Fault f;
    if (!src.hasMedium() || src.trayOpen || src.isBlank()) {
        err("ERROR: Unit not ready, giving up.\n");
        err("ERROR: Cannot setup source device %s.\n", o.source.c_str());
        return 1;
    }
    // The short circuit matters: the fault is asked for only when a medium is in and the tray is
    // closed, so a drive that is not ready anyway does not reach faults::take.
    if (!dst.hasMedium() || dst.trayOpen ||
        faults::take(dst.index, "cdrdao", {"nomedium", "notready"}, &f)) {
        err("ERROR: Unit not ready, giving up.\n");
        return 1;
    }
    if (!dst.isBlank()) {
        err("ERROR: Medium in recorder is not empty.\n");
        return 1;
    }
    err("Reading toc and track data...\n\n");
    printToc(src);
    // This is the block where the used area ends, the figure printToc shows as the start of the
    // leadout. Comparing it with the capacity therefore counts gaps between tracks too.
    long total = src.usedEnd();
    if (total > dst.capacity) {
        err("ERROR: Length of toc (%ld blocks) exceeds capacity of CD-R (%ld blocks).\n", total,
            dst.capacity);
        err("ERROR: Please use option '--overburn' to startrecording anyway.\n");
        return 1;
    }
    // The drive's speed for this medium is the ceiling and 1 the floor. With a drive speed of 48,
    // --speed 16 gives 16 and --speed 52 gives 48. The result goes into the message; the pace of
    // the write jobs comes from the rate in Settings.
    int speed = std::max(1, dst.maxSpeed(dst.medium));
    if (o.speed > 0) speed = std::min(speed, o.speed);
    err("Starting write %sat speed %d...\n", o.simulate ? "simulation " : "", speed);
    if (o.multi) err("Using multi session mode.\n");
    err("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
    err("Turning BURN-Proof on\n");
    Fault wf;
    // One fault is fetched for the whole copy and its kind decides where it acts: "pca" ends the
    // run at the calibration, "corrupt" and "verifydiff" alter data after a track is written, and
    // the remaining kinds make the write job fail half way.
    bool writeFault =
        faults::take(dst.index, "cdrdao",
                     {"pca", "underrun", "writeerror", "sense", "corrupt", "verifydiff"}, &wf);
    err("Executing power calibration...\n");
    simSleep(1);
    if (writeFault && wf.kind == "pca") {
        err("ERROR: Power calibration failed.\n");
        err("ERROR: Writing failed.\n");
        return 1;
    }
    err("Power calibration successful.\n");
    err("Writing lead-in and gap...\n");
    UniqueFd srcDisc(open(src.discPath().c_str(), O_RDONLY | O_CLOEXEC));
    // There is no O_TRUNC here: a missing image is created, and an existing one keeps its bytes
    // until a data track overwrites its own range.
    UniqueFd dstDisc(open(dst.discPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // The multiplication binds tighter than the shift, so this is bytes divided by 1048576,
    // rounded down. For 333000 blocks: 681984000 bytes, shown as 650 MB.
    long long totalMB = total * 2048LL >> 20;
    long long doneBytes = 0;
    bool failed = false;
    for (size_t i = 0; i < src.tracks.size() && !failed; i++) {
        const Track& t = src.tracks[i];
        err("Writing track %02zu (mode %s)...\n", i + 1, t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");
        int in = srcDisc.get(), outFd = dstDisc.get();
        // A data track lies in the image at its start block times 2048, so block 1000 is at byte
        // 2048000. The cast comes first so that the product is computed as off_t.
        off_t inOffset = static_cast<off_t>(t.start) * 2048;
        // Declared inside the loop body, so both files stay open through the write and the byte
        // flip and are closed before the next track.
        UniqueFd audioIn, audioOut;  // an audio track's own files
        if (t.audio) {
            audioIn.reset(open((src.dir + "/audio/" + t.audioFile).c_str(), O_RDONLY | O_CLOEXEC));
            makeDirs(dst.dir + "/audio");
            // O_TRUNC would empty an existing audio file, so a simulated copy must not open the
            // target at all.
            if (!o.simulate) {
                audioOut.reset(open((dst.dir + "/audio/" + t.audioFile).c_str(),
                                    O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            }
            in = audioIn.get();
            outFd = audioOut.get();
            inOffset = 0;
        }
        // The job has an output offset but is given none for its input, so the source has to be
        // positioned here, before writeTrack reads from it.
        if (in >= 0) lseek(in, inOffset, SEEK_SET);
        WriteJob job;
        job.inFd = in;
        // Audio blocks hold 2352 bytes and data blocks 2048: 300 blocks make 705600 bytes of audio
        // or 614400 bytes of data.
        job.limit = t.audio ? t.length * 2352LL : t.length * 2048LL;
        job.outFd = outFd;
        job.outOffset = t.audio ? 0 : inOffset;
        // A target that could not be opened also turns the job into a dry run, so no write goes to
        // a negative descriptor.
        job.dryRun = o.simulate || outFd < 0;
        job.rate = Settings::get().rate;
        if (writeFault && wf.kind != "corrupt" && wf.kind != "verifydiff") {
            // The failure falls in the middle of the track: for 1000 data blocks, 2048000 bytes,
            // the mark is at 1024000.
            job.failAfter = job.limit / 2;
        }
        // The bytes of the earlier tracks are fixed here because the progress counts from the
        // start of the current one; their sum lets the figure run on across tracks. The second
        // buffer value is squeezed into 90 to 100: a fill of 50 gives 95.
        long long base = doneBytes;
        job.onProgress = [&](const WriteProgress& p) {
            err("Wrote %lld of %lld MB (Buffers %3d%% %3d%%).\r", (base + p.bytes) >> 20, totalMB,
                p.fifoPercent, std::min(100, 90 + p.fifoPercent / 10));
        };
        WriteResult r = writeTrack(job);
        doneBytes += r.bytesWritten;
        if (r.writeError) failed = true;
        // The damage is done after the write and while outFd is still open. A dry run wrote
        // nothing that could be altered, and a track that ended with no bytes has no byte to flip.
        if (writeFault && (wf.kind == "corrupt" || wf.kind == "verifydiff") && !job.dryRun &&
            r.bytesWritten > 0) {
            if (!flipDataByte(outFd, job.outOffset, r.bytesWritten)) failed = true;
        }
    }
    srcDisc.reset();
    dstDisc.reset();
    if (failed) {
        err("ERROR: Write data failed.\n");
        err("ERROR: Writing failed - buffer under run?\n");
        err("ERROR: Writing failed.\n");
        return 1;
    }
    // Closes the redrawn line with the full figure, whatever the last progress call showed, and
    // the newline after it keeps the next message from overwriting it.
    err("Wrote %lld of %lld MB (Buffers 100%%  98%%).\r", totalMB, totalMB);
    err("\n");
    err("Wrote %ld blocks. Buffer fill min 93%%/max 100%%.\n", total);
    err("Writing lead-out...\n");
    simSleep(5);
    err("Flushing cache...\n");
    // The target takes over the track list of the source, but each track is put into session 1, so
    // a source with several sessions becomes a single one. Without --multi the disc is closed. A
    // simulation skips this and leaves the medium blank.
    if (!o.simulate) {
        updateDrive(dst, [&](Drive& x) {
            x.tracks = src.tracks;
            for (Track& t : x.tracks) t.session = 1;
            x.finalized = !o.multi;
        });
    }
    err("%s\n",
        o.simulate ? "Simulation finished successfully." : "Writing finished successfully.");
    return 0;
}

// A drive whose state cannot be loaded is left out, and the status is 0 even when no drive is
// listed.
int scanbus() {
    state::ensureInitialised();
    for (int i : state::driveIndexes()) {
        Drive d;
        if (!state::load(i, &d)) continue;
        err("%s : %s, %s, %s\n", d.rawDevice().c_str(), d.vendor.c_str(), d.product.c_str(),
            d.revision.c_str());
    }
    return 0;
}

int diskInfo(const DaoOptions& o, int argc, char** argv) {
    Drive d;
    if (!openDrive(o.device, "cdrdao", argc, argv, &d, true)) return 1;
    printDevice(d, o.device);
    if (!d.hasMedium() || d.trayOpen) {
        err("ERROR: Unit not ready, giving up.\n");
        return 1;
    }
    // The kind is read without a null test further down, so the medium check above has to stay in
    // front.
    const MediumKind* k = d.kind();
    char cap[32];
    msf(d.capacity, cap, sizeof cap);
    out("CD-RW                : %s\n", k->erasable ? "yes" : "no");
    // Prints the capacity in millions of bytes and then in units of 1048576: 333000 blocks give
    // "681/650 MB".
    out("Total Capacity       : %s (%ld blocks, %ld/%ld MB)\n", cap, d.capacity,
        d.capacity * 2048 / 1000000, d.capacity * 2048 >> 20);
    out("CD-R medium          : unknown\n");
    // The lower bound is a fixed 4, and the upper one is raised to 4 for a slower drive so that
    // the range does not run backwards.
    out("Recording Speed      : %dX - %dX\n", 4, std::max(4, d.maxSpeed(d.medium)));
    out("CD-R empty           : %s\n", d.isBlank() ? "yes" : "no");
    if (!d.isBlank()) {
        out("Toc Type             : CD-DA or CD-ROM\n");
        out("Sessions             : %d\n", d.sessionCount());
        out("Last Track           : %zu\n", d.tracks.size());
        out("Appendable           : %s\n", d.finalized ? "no" : "yes");
    }
    return 0;
}

}  // namespace

// The first word without a dash is the command; later bare words and unknown options are passed
// over silently. copy and diskInfo go through openDrive for their run, while the other cases are
// recorded with index -1, as they concern no single drive.
int cdrdaoMain(int argc, char** argv) {
    DaoOptions o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Advances i, so that the loop does not look at the value again as an option. A missing
        // value at the end of the line gives an empty string.
        auto value = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (o.command.empty() && !a.empty() && a[0] != '-') {
            o.command = a;
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--source-device") {
            o.source = value();
        } else if (a == "--speed") {
            long long n = 0;
            // Text that is no number leaves the speed at 0, so it sets no limit and causes no
            // error.
            if (parseLong(value(), &n)) o.speed = static_cast<int>(n);
        } else if (a == "--simulate") {
            o.simulate = true;
        } else if (a == "--multi") {
            o.multi = true;
        } else if (a == "--on-the-fly") {
            o.onTheFly = true;
        } else if (a == "-v" || a == "--driver" || a == "--source-driver" || a == "--datafile" ||
                   a == "--buffers" || a == "--paranoia-mode" || a == "--read-subchan") {
            // The value must still be consumed: in "--driver generic-mmc copy" the driver name
            // would otherwise be taken as the command.
            value();  // options with a value that change nothing here
        }
    }
    err("Cdrdao version 1.2.4 - (C) <redacted>\n");
    if (o.command == "copy") return copy(o, argc, argv);
    if (o.command == "disk-info" || o.command == "disk_info") return diskInfo(o, argc, argv);
    state::recordRun(-1, argc, argv);
    if (o.command == "scanbus") return scanbus();
    err("Usage: cdrdao <command> [options] [toc-file]\n");
    return 1;
}

}  // namespace sim
