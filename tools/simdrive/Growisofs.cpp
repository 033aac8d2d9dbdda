// growisofs-dummy: the simulated DVD writing tool. "-Z dev=IMAGE" writes an image (or zeros from
// /dev/zero, or another drive's disc) from the start; "-Z dev" and "-M dev" run the image builder
// named by $MKISOFS (else $GENISOIMAGE, else the configured genisoimage) with the remaining
// arguments and write its output at the start or at the next writable address. Progress lines go
// to standard output, status and error lines (":-(", ":-[") to standard error, exit statuses are
// 128 + errno as the real tool's.
// Untrusted input: the command line (passed to the image builder as separate arguments, never
// through a shell) and the image bytes (copied verbatim).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corrupt.h"
#include "DiscWriter.h"
#include "Faults.h"
#include "Run.h"
#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

// Simulates a DVD recording by copying an image, another drive's disc or an image builder's piped
// output into the drive's disc file, then updating the drive's state. Options are parsed first,
// then the medium is checked, the source opened, the data written and the builder reaped; the
// track list changes only near the end. Injected faults are taken along the way, each at the step
// it disturbs. Positions are counted in 2048-byte blocks and turned into bytes for file access.
struct GrowOptions {
    bool version = false;
    bool append = false;  // -M
    std::string device;
    std::string source;  // the text after "=" in -Z dev=source
    bool dryRun = false, overburn = false, dvdCompat = false, dvdVideo = false;
    std::string force;  // -use-the-force-luke= value
    int speed = 0;
    std::vector<std::string> mkisofsArgs;
};

bool parse(int argc, char** argv, GrowOptions* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            o->version = true;
        } else if ((a == "-Z" || a == "-M") && i + 1 < argc) {
            o->append = a == "-M";
            std::string target = argv[++i];
            // The first "=" divides device from source: "/dev/dvd=a.iso" gives "/dev/dvd" and
            // "a.iso". Without one, find returns npos and substr keeps the whole text as the
            // device.
            size_t eq = target.find('=');
            o->device = target.substr(0, eq);
            if (eq != std::string::npos) o->source = target.substr(eq + 1);
        } else if (startsWith(a, "-Z") || startsWith(a, "-M")) {
            // Handles the attached form "-Z/dev/dvd". A final "-Z" with nothing after it also
            // lands here and leaves the device empty, which fails the parse unless a version was
            // asked for.
            o->append = a[1] == 'M';
            std::string target = a.substr(2);
            size_t eq = target.find('=');
            o->device = target.substr(0, eq);
            if (eq != std::string::npos) o->source = target.substr(eq + 1);
        } else if (a == "-dry-run") {
            o->dryRun = true;
        } else if (a == "-overburn") {
            o->overburn = true;
        } else if (a == "-dvd-compat") {
            o->dvdCompat = true;
        } else if (startsWith(a, "-speed=")) {
            long long n = 0;
            if (parseLong(a.substr(7), &n)) o->speed = static_cast<int>(n);
        } else if (startsWith(a, "-use-the-force-luke")) {
            // The option name has 19 characters and "=" is the twentieth, so the value begins at
            // index 20; "-use-the-force-luke=notray" gives "notray".
            o->force = a.size() > 20 ? a.substr(20) : "";
        } else {
            // The flag is noted here and still passed on, like every argument this parser does not
            // know, in its original order.
            if (a == "-dvd-video") o->dvdVideo = true;
            o->mkisofsArgs.push_back(a);
        }
    }
    return !o->device.empty() || o->version;
}

// A variable that is set but empty counts as unset, and MKISOFS wins over GENISOIMAGE.
std::string imageBuilder() {
    for (const char* name : {"MKISOFS", "GENISOIMAGE"}) {
        const char* v = getenv(name);
        if (v && *v) return v;
    }
    return Settings::get().genisoimage;
}

// With Linux errno values these are 150, 252, 156, 133 and 130 in the order declared.
const int einval = 128 + EINVAL, emedium = 128 + EMEDIUMTYPE, enospc = 128 + ENOSPC,
          eio = 128 + EIO, enoent = 128 + ENOENT;

// Copies the new session's volume descriptors to sector 16, so that a reader that looks at the
// start of an overwritable disc finds the latest session (as the real tool does for DVD+RW). The
// volume space size they carry is the session's own; at sector 16 it becomes the whole volume
// from block 0, or a reader would find the new tree beyond the end of the volume.
void copyVolumeDescriptors(int fd, long sessionStart, long volumeBlocks) {
    char sector[2048];
    // Handles at most 32 sectors, 16 to 47 of the session. A short read or a sector without the
    // "CD001" mark ends the copy, leaving the sectors already copied in place.
    for (int i = 0; i < 32; i++) {
        off_t from = (static_cast<off_t>(sessionStart) + 16 + i) * 2048;
        if (pread(fd, sector, sizeof sector, from) != static_cast<ssize_t>(sizeof sector)) return;
        if (memcmp(sector + 1, "CD001", 5) != 0) return;
        unsigned char type = static_cast<unsigned char>(sector[0]);
        if (type == 1 || type == 2) {  // primary and supplementary descriptors: both-endian size
            uint32_t size = static_cast<uint32_t>(volumeBlocks);
            // Writes the size little-endian at bytes 80 to 83 and big-endian at 84 to 87. For
            // 0x00012345, bytes 80 and 87 both get 0x45, while 83 and 84 get 0x00.
            for (int b = 0; b < 4; b++) {
                sector[80 + b] = static_cast<char>(size >> (8 * b));
                sector[87 - b] = static_cast<char>(size >> (8 * b));
            }
        }
        if (pwrite(fd, sector, sizeof sector, (16 + i) * 2048) !=
            static_cast<ssize_t>(sizeof sector)) {
            return;
        }
        // Tested after the write, so the terminator is copied too and closes the descriptor set at
        // the start of the disc.
        if (type == 255) return;  // set terminator
    }
}

// Starts the image builder with its output on a pipe; returns the pipe's read end or -1.
int startBuilder(const std::vector<std::string>& args, pid_t* pid) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    *pid = fork();
    if (*pid == 0) {
        // Both pipe ends are close-on-exec, but the duplicate on descriptor 1 is not, so the
        // builder keeps only its standard output.
        dup2(p[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so the builder's name must be a usable path. If it fails, the
        // child leaves with _exit, which does not flush stdio buffers inherited from the parent,
        // and 127 reaches the parent as the builder's status.
        execv(args[0].c_str(), argv.data());
        fprintf(stderr, ":-( unable to execute %s: %s\n", args[0].c_str(), strerror(errno));
        _exit(127);
    }
    // The parent must drop its copy of the write end, or reading the pipe would never reach end of
    // file after the builder exits.
    close(p[1]);
    if (*pid < 0) {
        close(p[0]);
        return -1;
    }
    return p[0];
}

void progressLine(long long done, long long total, double speedX, double seconds) {
    if (done == 0) {
        out("%11lld/%lld (%4.1f%%) @0x, remaining ??:?? RBU %5.1f%% UBU %5.1f%%\n", done, total,
            0.0, 100.0, 0.0);
        return;
    }
    double ratio = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
    int left = 0;
    // Extrapolates from the average so far: 30 seconds at 25% gives 30 / 0.25 - 30 = 90 seconds,
    // shown as 1:30.
    if (done > 0 && ratio > 0) left = static_cast<int>(seconds / ratio - seconds);
    out("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%\n", done, total,
        100.0 * ratio, speedX, left / 60, left % 60, 100.0, 99.5);
}

}  // namespace

// Runs the checks from cheapest to most lasting: a refusal or dry run returns before the disc file
// is opened for writing. From there on, each way out must first reap the builder, if one was
// started.
int growisofsMain(int argc, char** argv) {
    GrowOptions o;
    if (!parse(argc, argv, &o)) {
        state::recordRun(-1, argc, argv);
        err("- usage: %s [-dvd-compat] [-overburn] [-speed=1] -[ZM] /dev/dvd <mkisofs options>\n",
            progName.c_str());
        return einval;
    }
    if (o.version) {
        state::recordRun(-1, argc, argv);
        out("* growisofs by <redacted>, version 7.1,\n");
        out("  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
        return 0;
    }
    if (getenv("SUDO_COMMAND")) {
        state::recordRun(-1, argc, argv);
        err(":-( %s is being executed under sudo, aborting!\n", progName.c_str());
        return 128 + EPERM;
    }
    Run run = beginRun(o.device, "growisofs", argc, argv);
    const char* dev = o.device.c_str();
    if (run.index < 0 || run.noOpen) {
        err(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory\n", dev);
        return enoent;
    }
    Drive& d = run.drive;
    Fault f;
    // Unlike the medium check that follows, this only prints the complaint and the run goes on;
    // one count of the fault is used up.
    if (faults::take(d.index, "growisofs", {"notready"}, &f)) {
        err(":-[ TEST UNIT READY failed with SK=2h/LOGICAL UNIT IS IN PROCESS OF BECOMING "
            "READY]: Input/output error\n");
    }
    // The fault is tried last, so it is consumed only when a medium is really present and the tray
    // is closed.
    bool noMedium =
        !d.hasMedium() || d.trayOpen || faults::take(d.index, "growisofs", {"nomedium"}, &f);
    const MediumKind* k = d.kind();
    // The kind is read only when there is a medium; both this test and the message look at
    // noMedium first.
    if (noMedium || !k->dvd) {
        err(":-( %s: media is not recognized as recordable DVD: %X\n", dev,
            noMedium ? 0 : k->profile);
        return emedium;
    }
    if (!d.canWrite(d.medium)) {
        err(":-( mounted media[%X] is not supported\n", k->profile);
        return emedium;
    }
    long start = 0;
    std::vector<std::string> builder;
    UniqueFd discRead;  // the previous session, handed to the image builder
    if (o.append) {
        if (d.isBlank()) {
            err(":-( unable to pread64(2) primary volume descriptor: Input/output error\n");
            err("    you most likely want to use -Z option.\n");
            return einval;
        }
        // A negative address means the disc takes no further session.
        start = d.nextWritable();
        if (start < 0) {
            err(":-( media is not appendable\n");
            return emedium;
        }
    }
    bool overwritable = d.growsInPlace();
    // With -Z, a written DVD-RW passes because it is erasable, and its tracks are replaced later;
    // a written DVD-R or DVD+R is refused.
    if (!o.append && !overwritable && !d.isBlank() && !k->erasable) {
        err("FATAL: %s already carries isofs!\n", dev);
        return 128 + EBUSY;
    }
    bool fromBuilder = o.source.empty();
    if (fromBuilder) {
        builder.push_back(imageBuilder());
        if (o.append) {
            // Opened without O_CLOEXEC on purpose: the builder reaches the old session through
            // /dev/fd/N, so this descriptor has to stay open until the fork.
            discRead.reset(open(d.discPath().c_str(), O_RDONLY));  // inherited by the builder
            builder.push_back("-C");
            // The pair is "previous session start,new session start". A disc that grows in place
            // is one volume from block 0, so with a next address of 4096 it gives "0,4096".
            builder.push_back(std::to_string(overwritable ? 0 : d.lastSessionStart()) + "," +
                              std::to_string(start));
            builder.push_back("-M");
            builder.push_back("/dev/fd/" + std::to_string(discRead.get()));
        }
        builder.insert(builder.end(), o.mkisofsArgs.begin(), o.mkisofsArgs.end());
        std::string line;
        for (const std::string& a : builder) line += (line.empty() ? "" : " ") + a;
        // The seek counts 32 KiB units of 16 blocks each, so block 4096 prints as seek=256.
        out("Executing '%s | builtin_dd of=%s obs=32k seek=%ld'\n", line.c_str(), dev, start / 16);
    } else {
        out("Executing 'builtin_dd if=%s of=%s obs=32k seek=%ld'\n", o.source.c_str(), dev,
            start / 16);
    }
    // Stops after the checks and the command line, before pre-formatting, starting the builder or
    // taking a write fault, so a queued write fault stays for the real run.
    if (o.dryRun) {
        return 0;
    }
    // The requested speed can only lower the drive's maximum for this medium, which itself counts
    // as at least 1.
    int speed = std::max(1, d.maxSpeed(d.medium));
    if (o.speed > 0) speed = std::min(speed, o.speed);
    err("%s: \"Current Write Speed\" is %.1fx1385KBps.\n", dev, static_cast<double>(speed));
    if (k->name == std::string("DVD+RW") && !d.formatted) {
        err("%s: pre-formatting blank DVD+RW...\n", dev);
        updateDrive(d, [](Drive& x) { x.formatted = true; });
    }

    // The source: a builder's pipe, an image file, /dev/zero, or another drive's disc.
    UniqueFd in;
    pid_t child = -1;
    long long total = -1;
    bool zeros = o.source == "/dev/zero";
    if (fromBuilder) {
        in.reset(startBuilder(builder, &child));
        // Closes the parent's copy only; the forked builder holds its own.
        discRead.reset();
    } else if (!zeros) {
        std::string path = o.source;
        // A /dev/ path that belongs to a simulated drive is replaced by that drive's disc file;
        // any other path is opened as it stands.
        int drive = startsWith(path, "/dev/") ? state::resolve(path) : -1;
        Drive src;
        if (drive >= 0 && state::load(drive, &src)) path = src.discPath();
        in.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) {
            err(":-( unable to open64(\"%s\",O_RDONLY): %s\n", o.source.c_str(), strerror(errno));
            return 128 + errno;
        }
        struct stat st;
        fstat(in.get(), &st);
        // For another drive the length comes from the recorded end of its data, not from the size
        // of its file.
        total = drive >= 0 ? src.usedEnd() * 2048LL : static_cast<long long>(st.st_size);
    }
    // An empty DVD+RW of default size gives 2295104 * 2048 = 4700372992 bytes. A builder's total
    // is still -1 here and passes this test, so its output is bounded by the job's maxBytes
    // instead.
    long long room = (d.capacity - start) * 2048LL;
    if (total > room) {
        err(":-( %s: %lld blocks are free, %lld to be written!\n", dev, room / 2048, total / 2048);
        if (!o.overburn) return enospc;
        err(":-! ignoring...\n");
    }

    Fault wf;
    // Taken only after the size check, so a run refused for lack of room leaves the fault queued.
    bool writeFault = faults::take(
        d.index, "growisofs",
        {"pca", "underrun", "writeerror", "sense", "hangwrite", "corrupt", "verifydiff"}, &wf);
    catchStopSignals();
    // Opened without O_TRUNC, because earlier sessions in the same file must survive an append.
    UniqueFd discFile(open(d.discPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    int disc = discFile.get();
    double started = monotonicSeconds();
    WriteResult r;
    if (zeros) {
        // Zeros over the whole medium: the disc ends up empty (its file is emptied, not filled).
        total = d.capacity * 2048LL;
        progressLine(0, total, 0, 0);
        // Four made-up steps report 25, 50, 75 and 100 percent; no data is copied.
        for (int step = 1; step <= 4; step++) progressLine(total * step / 4, total, speed, 0);
        r.bytesWritten = total;
        if (ftruncate(disc, 0) != 0) r.writeError = true;
    } else {
        if (total > 0) progressLine(0, total, 0, 0);
        WriteJob job;
        job.inFd = in.get();
        job.outFd = disc;
        job.outOffset = static_cast<off_t>(start) * 2048;
        job.maxBytes = o.overburn ? -1 : room;
        job.unitBytesPerSecond = 1385000.0;
        job.rate = Settings::get().rate;
        // Reports every 5% but no finer than 1 MiB: 100 MiB gives 5 MiB steps, 10 MiB gives 1 MiB
        // steps. With an unknown total the step is 1 GiB and the callback prints nothing.
        job.progressStep = total > 0 ? std::max(1LL << 20, total / 20) : 1LL << 30;
        if (writeFault && wf.kind != "corrupt" && wf.kind != "verifydiff") {
            // Faults strike halfway, so a 600 MiB image stops at 300 MiB. A pca fault strikes at
            // byte 0, as does any of them when a builder's total is unknown.
            long long at = total > 0 && wf.kind != "pca" ? total / 2 : 0;
            if (wf.kind == "hangwrite") {
                job.stallAfter = at;
                long long seconds = 3600;
                if (!wf.args.empty()) parseLong(wf.args[0], &seconds);
                job.stallSeconds = static_cast<double>(seconds);
            } else {
                job.failAfter = at;
            }
        }
        // Unthrottled, the measured speed means nothing: show the speed the drive was set to.
        auto shown = [&](double measured) { return job.rate > 0 ? measured : speed; };
        job.onProgress = [&](const WriteProgress& p) {
            if (total > 0) {
                progressLine(p.bytes, total, shown(p.speedX), monotonicSeconds() - started);
            }
        };
        r = writeTrack(job);
        // Adds a closing line when the size is not a multiple of the step, for example 10.5 MiB
        // written in 1 MiB steps.
        if (total > 0 && !r.writeError && !r.endOfMedium && r.bytesWritten % job.progressStep) {
            progressLine(r.bytesWritten, total, shown(speed), monotonicSeconds() - started);
        }
        // Must come before waitpid: a builder still blocked on a full pipe then gets SIGPIPE or a
        // write error, instead of both processes waiting for each other.
        in.reset();
    }
    int builderStatus = 0;
    if (child > 0 && (r.interrupted || r.writeError || r.endOfMedium)) kill(child, SIGTERM);
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        // An exit code is kept as it is and a signal becomes 128 plus its number, so a builder
        // ended by SIGTERM gives 143.
        builderStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    long long bytes = r.bytesWritten;
    // Rounds up to whole blocks: 5000 bytes make 3 blocks, and the next line pads the remaining
    // 1144 bytes with zeros.
    long blocks = static_cast<long>((bytes + 2047) / 2048);
    if (bytes % 2048 != 0) writeZeros(disc, start * 2048LL + bytes, blocks * 2048LL - bytes, false);
    // A stop by signal takes the same path as a failed write, including the track record and exit
    // status.
    if (r.interrupted) r.writeError = true;
    if (r.writeError || r.endOfMedium) {
        long lba = start + blocks;
        if (r.endOfMedium) {
            err(":-[ WRITE@LBA=%lxh failed with SK=5h/LBA OUT OF RANGE]: No space left on device\n",
                lba);
        } else if (wf.kind == "sense") {
            err(":-[ WRITE@LBA=%lxh failed with SK=%sh/ASC=%sh/ACQ=%sh]: Input/output error\n", lba,
                wf.args[0].c_str(), wf.args[1].c_str(), wf.args[2].c_str());
        } else if (wf.kind == "pca") {
            err(":-[ PERFORM OPC failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output "
                "error\n");
        } else {
            err(":-[ WRITE@LBA=%lxh failed with SK=3h/WRITE ERROR]: Input/output error\n", lba);
        }
        err(":-( write failed: Input/output error\n");
        discFile.reset();
        // What was written before the failure is still recorded as a track and the disc is marked
        // finalized. A failure before the first byte leaves the track list alone.
        if (blocks > 0) {
            updateDrive(d, [&](Drive& x) {
                Track t;
                t.start = start;
                t.length = blocks;
                t.session = x.sessionCount() + 1;
                x.tracks.push_back(t);
                x.finalized = true;
            });
        }
        return eio;
    }
    // Checked after write errors, since a builder killed above also has a non-zero status.
    // Returning here skips the state update, so a failed builder's output is not recorded as a
    // track.
    if (builderStatus != 0) {
        err(":-( %s has failed: %d\n", basenameOf(builder[0]).c_str(), builderStatus);
        return 128 + EIO;
    }
    // The lower bound keeps the division below from meeting zero on a very quick run.
    double seconds = std::max(monotonicSeconds() - started, 1e-6);
    double avg = Settings::get().rate > 0 ? static_cast<double>(bytes) / seconds / 1385000.0
                                          : static_cast<double>(speed);
    out("builtin_dd: %ld*2KB out @ average %.1fx1385KBps\n", blocks, avg);
    err("%s: flushing cache\n", dev);
    // Character 3 of the type name tells the families apart: "DVD-R" has "-" there and "DVD+R" has
    // "+".
    bool sequentialMinus = !overwritable && k->name[3] == '-';
    if (overwritable) {
        if (k->name == std::string("DVD+RW")) err("%s: stopping de-icing\n", dev);
        err("%s: writing lead-out\n", dev);
    } else {
        if (sequentialMinus) err("%s: closing track\n", dev);
        err("%s: %s\n", dev, o.dvdCompat ? "closing disc" : "closing session");
    }
    simSleep(10);
    // The damage follows a complete write and the run still exits 0, so a caller has to compare
    // the data to notice it.
    if (writeFault && (wf.kind == "corrupt" || wf.kind == "verifydiff")) {
        if (!flipDataByte(disc, static_cast<off_t>(start) * 2048, bytes))
            err(":-! cannot corrupt the disc\n");
    }
    // At start 0 the descriptors already lie at sector 16. This needs the disc file open, so it
    // comes before the reset.
    if (overwritable && start > 0 && !zeros) copyVolumeDescriptors(disc, start, start + blocks);
    discFile.reset();
    updateDrive(d, [&](Drive& x) {
        if (zeros) {
            x.tracks.clear();
            x.finalized = false;
            return;
        }
        if (overwritable) {
            // One growing volume: the disc holds a single track from block 0.
            x.tracks.clear();
            Track t;
            // Appending 1000 blocks at 4096 leaves one track of 5096 blocks.
            t.length = start + blocks;
            x.tracks.push_back(t);
            x.finalized = false;
            return;
        }
        // With -Z the old tracks go first, so the session number computed below starts afresh.
        if (!o.append) x.tracks.clear();
        Track t;
        t.start = start;
        t.length = blocks;
        t.session = x.sessionCount() + 1;
        x.tracks.push_back(t);
        // Without -dvd-compat the disc stays open for a later -M.
        x.finalized = o.dvdCompat;
    });
    if (o.force.find("notray") == std::string::npos) err("%s: reloading tray\n", dev);
    return 0;
}

}  // namespace sim
