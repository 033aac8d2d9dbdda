// cdrecord-dummy: writing tracks (data from a file, standard input or another drive's disc; audio
// from WAV or raw CD-DA files) and blanking. The bytes land in the drive's disc file at the next
// writable address, so the disc can be read back by any ISO 9660 reader.
// Untrusted input: track files and the bytes on standard input (copied verbatim); sizes from
// tsize=/padsize= and from a source's volume descriptor (bounded by the medium's capacity).
// Fails with the real tool's messages and exit statuses (255 before writing, 254 after a write
// error).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Cdrecord.h"
#include "Corrupt.h"
#include "DiscWriter.h"
#include "Faults.h"
#include "Run.h"
#include "Sense.h"
#include "Settings.h"
#include "Util.h"
#include "tools/disc/Iso9660.h"

namespace {

// What the real tool does when it may: real-time round-robin scheduling for the writing process
// (its FIFO's reader thread, started later, inherits it), so the FIFO is refilled in time
// whatever else keeps the processors busy. Refused (not root): it goes on as it is, silently.
void raiseToRealTime() {
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    sched_setscheduler(0, SCHED_RR, &param);
}

}  // namespace

namespace sim {

namespace {

// Sectors per second are 75 in both layouts, so audio at 44.1 kHz stereo with 16-bit samples needs
// 44100 * 4 / 75 = 2352 bytes in each.
const long long dataSector = 2048;
const long long audioSector = 2352;

// An open track source and what is known about its size.
struct Source {
    int fd = -1;
    // Set only for files that openSource() opened itself. Standard input keeps false, so
    // destroying its Source leaves descriptor 0 open.
    bool ownsFd = false;
    long long bytes = -1;  // -1 = unknown (standard input without tsize=)
    // A whole number of sectors of the track's own kind once openSource() has run; blocksOf()
    // relies on that when it divides without rounding.
    long long padBytes = 0;
    bool audio = false;
    // Closes on every early return of cdrecordWrite(). The class must not be copied, or two
    // objects would close the same descriptor, which is why the callers hold it by unique_ptr.
    ~Source() {
        if (ownsFd && fd >= 0) close(fd);
    }
};

// The volume space size from a primary volume descriptor at sector 16, in bytes; -1 if none.
long long isoSize(int fd) {
    unsigned char pvd[2048];
    // pread leaves the file offset alone, so the later copy still starts where it would have. On a
    // pipe it fails, which gives -1.
    if (pread(fd, pvd, sizeof pvd, 16 * 2048) != static_cast<ssize_t>(sizeof pvd)) return -1;
    disc::PrimaryVolume volume;
    if (!disc::readPrimaryVolume(pvd, volume)) return -1;
    // Widened before multiplying, since a DVD image passes 32 bits: 2295104 sectors are 4700372992
    // bytes.
    return static_cast<long long>(volume.volumeSpace) * 2048;
}

// Positions fd at the start of the samples of a RIFF/WAVE file and returns their length; -1 when
// the file is no WAVE file (its bytes are then taken as raw CD-DA).
long long wavData(int fd) {
    unsigned char h[12];
    if (pread(fd, h, 12, 0) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) {
        return -1;
    }
    // The chunks begin after the 12 bytes of RIFF, length and WAVE. The limit of 64 chunks bounds
    // the search in a malformed file.
    off_t pos = 12;
    for (int i = 0; i < 64; i++) {
        unsigned char c[8];
        if (pread(fd, c, 8, pos) != 8) return -1;
        // Little-endian length. The top byte is widened before the shift so that a length of 2 GB
        // or more does not turn negative.
        long long len = c[4] | (c[5] << 8) | (c[6] << 16) | (static_cast<long long>(c[7]) << 24);
        if (memcmp(c, "data", 4) == 0) {
            // This seek is the function's lasting effect on fd: the copy then begins at the first
            // sample. The returned length is the header's claim, which openSource() caps at the
            // file size.
            lseek(fd, pos + 8, SEEK_SET);
            return len;
        }
        // Chunks are aligned to even offsets: one of 25 bytes takes 8 + 26 = 34 bytes, and without
        // the extra byte the next header would be read one byte off.
        pos += 8 + static_cast<off_t>(len + (len & 1));
    }
    // No data chunk was found. The offset has not moved, so the headers are copied as samples too.
    return -1;
}

// Opens a track's source; false (after the message) when it cannot be read.
bool openSource(const CdrTrack& t, Source* s) {
    // The size is settled in order, each step overriding the one before: file size, WAV data
    // length, tsize=, then the volume size for isosize. Standard input starts from tsize= and
    // stays at -1 without it.
    s->audio = t.audio;
    if (t.path == "-") {
        s->fd = 0;
        s->bytes = t.tsize;
    } else {
        std::string path = t.path;
        struct stat st;
        // A path that is no regular file may name another simulated drive, whose disc file then
        // becomes the source. Anything else goes to open() unchanged, so a missing file is
        // reported with open's own errno.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            int drive = startsWith(path, "/dev/") ? state::resolve(path) : -1;
            if (drive >= 0) {
                Drive src;
                state::load(drive, &src);
                path = src.discPath();
            }
        }
        s->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            err("%s: %s. Cannot open '%s'.\n", progName.c_str(), strerror(errno), t.path.c_str());
            return false;
        }
        s->ownsFd = true;
        // Asked again from the descriptor, because st may still describe the device name rather
        // than the disc file that replaced it.
        fstat(s->fd, &st);
        s->bytes = st.st_size;
        if (t.audio) {
            long long samples = wavData(s->fd);
            if (samples >= 0) s->bytes = std::min(samples, static_cast<long long>(st.st_size));
        }
        if (t.tsize >= 0) s->bytes = t.tsize;
    }
    if (t.isosize) {
        long long size = isoSize(s->fd);
        if (size < 0) {
            err("%s: Cannot get iso9660 file system size from '%s'.\n", progName.c_str(),
                t.path.c_str());
            return false;
        }
        s->bytes = size;
    }
    long long sector = t.audio ? audioSector : dataSector;
    // Rounded up to whole sectors: padsize=5000 on a data track gives (5000 + 2047) / 2048 = 3
    // sectors, 6144 bytes.
    s->padBytes = (t.padsize + sector - 1) / sector * sector;
    // For data, pad adds 15 sectors (30720 bytes) on top of padsize=. An audio track gets no extra
    // sectors from it; its last partial sector is filled with zeros when written in any case.
    if (t.pad && !t.audio) s->padBytes += 15 * dataSector;
    return true;
}

// Sectors the track will take, padding included: 5000 bytes with 30720 of padding are 3 + 15 = 18.
// An unknown length counts as 0, padding too, so the capacity check cannot see such a track; the
// maxBytes of its write job bounds it instead.
long long blocksOf(const Source& s) {
    long long sector = s.audio ? audioSector : dataSector;
    if (s.bytes < 0) return 0;
    return (s.bytes + sector - 1) / sector + s.padBytes / sector;
}

// sources and o.tracks must run in parallel, as both are indexed by i.
void printTrackList(const std::vector<std::unique_ptr<Source>>& sources, const CdrOptions& o,
                    int firstNumber) {
    for (size_t i = 0; i < sources.size(); i++) {
        const Source& s = *sources[i];
        int n = firstNumber + static_cast<int>(i);
        if (s.audio) {
            // One frame is one sector, 75 a second and 4500 a minute. The last field is hundredths
            // of a second, not frames: 20000 frames print as 04:26.66.
            long long frames = blocksOf(s);
            out("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) %spreemp%s%s     \n", n,
                s.bytes >> 20, frames / 4500, (frames / 75) % 60, (frames % 75) * 100 / 75, "no ",
                o.swab ? " swab" : "", o.tracks[i].pad ? " pad" : "");
        } else if (s.bytes < 0) {
            out("Track %02d: data  unknown length", n);
            if (s.padBytes > 0) out(" padsize: %4lld KB", s.padBytes >> 10);
            out("\n");
        } else {
            out("Track %02d: data  %4lld MB        ", n, s.bytes >> 20);
            if (s.padBytes >= (1 << 20)) {
                out(" padsize: %4lld MB", s.padBytes >> 20);
            } else if (s.padBytes > 0) {
                out(" padsize: %4lld KB", s.padBytes >> 10);
            }
            out("\n");
        }
    }
}

// A gracetime of 4 prints 4, 3, 2, 1, 0 with four sleeps between them. The backspaces return to
// the start of the number, whose field is padded to a fixed width so that each value covers the
// last.
void graceCountdown(const CdrOptions& o) {
    const char* kind = o.dummy ? "dummy" : "real";
    out("Last chance to quit, starting %s write in %4d seconds.", kind, o.gracetime);
    for (int i = o.gracetime - 1; i >= 0; i--) {
        simSleep(1);
        out("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i);
    }
    out(" Operation starts.");
    out("\n");
}

// The calibration before the first byte is written. A caller that reads the whole grace-time
// line (it ends only when the countdown is over) and then stops the tool needs a moment to do
// so, as a real drive's calibration gives it: at least 0.3 s, however fast the clock runs.
void opcPause() {
    // Taken before simSleep() so that the real time it uses counts towards the 0.3 s; the loop
    // only waits out the rest, in steps of 20 ms.
    double start = monotonicSeconds();
    simSleep(1);
    while (monotonicSeconds() - start < 0.3) usleep(20000);
}

// Prints only. The caller marks the write as failed, which leads to exit status 254. The underrun
// hints go to standard output, the general complaint to standard error.
void writeFailure(const ScsiCommand& cmd, const SenseData& sense, bool underrun) {
    dumpFailure(cmd, sense, false, "");
    if (underrun) {
        out("The current problem looks like a buffer underrun.\n");
        out("Try to use 'driveropts=burnfree'.\n");
        out("Make sure that you are root, enable DMA and check your HW/OS set up.\n");
    } else {
        err("%s: A write error occured.\n", progName.c_str());
        err("%s: Please properly read the error message above.\n", progName.c_str());
    }
}

// Also called for a write error with no fault behind it: the default Fault then falls through to
// the last branch, a plain write error.
SenseData faultSense(const Fault& f) {
    SenseData s;
    if (f.kind == "underrun") {
        s.key = 3;
        s.code = 0x0C;
        s.qual = 0x09;
        s.text = "write error - loss of streaming";
    } else if (f.kind == "sense") {
        // The first three arguments are hexadecimal and the remaining words are joined with
        // spaces: 3, 11, 05, read, error gives 3/0x11/0x05 and "read error".
        s.key = static_cast<int>(strtol(f.args[0].c_str(), nullptr, 16));
        s.code = static_cast<int>(strtol(f.args[1].c_str(), nullptr, 16));
        s.qual = static_cast<int>(strtol(f.args[2].c_str(), nullptr, 16));
        for (size_t i = 3; i < f.args.size(); i++) s.text += (i > 3 ? " " : "") + f.args[i];
        if (s.text.empty()) s.text = "write error";
    } else {
        s.key = 3;
        s.code = 0x0C;
        s.qual = 0x00;
        s.text = "write error";
    }
    return s;
}

// Needs a speed of at least 1. Quick types at speed 4 take 240 / 4 + 9 = 69 s. A full blank
// follows the capacity: 359844 sectors at speed 24 give 4797 / 24 + 9 = 208 s, and slower speeds
// stop at 300 s.
int simulatedBlankSeconds(const std::string& type, const Drive& d, int speed) {
    if (type == "fast" || type == "minimal" || type == "session") return 240 / speed + 9;
    return static_cast<int>(std::min<long>(d.capacity / 75 / speed + 9, 300));
}

}  // namespace

// Checks the type first, then the medium after the countdown, and changes the drive's state only
// at the end, so each return of 255 leaves the disc as it was.
int cdrecordBlank(const CdrOptions& o, Drive& d) {
    std::string type = o.blank;
    const char* text = nullptr;
    if (type == "all" || type == "disc" || type == "disk") text = "entire disk";
    if (type == "fast" || type == "minimal") text = "PMA, TOC, pregap";
    if (type == "session") text = "last session";
    if (!text) {
        err("%s: Bad blanking type '%s'. Use one of the following:\n", progName.c_str(),
            type.c_str());
        return 255;
    }
    const MediumKind* k = d.kind();
    int speed = cdrSpeedFor(o, d);
    err("Speed set to %d KB/s\n", speed * (k && k->dvd ? 1385 : 176));
    out("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n",
        static_cast<double>(speed), o.dummy ? "dummy" : "real");
    graceCountdown(o);
    // An unknown medium is refused like one that cannot be erased, which is why k is tested for
    // null here and in the speed message.
    if (!k || !k->erasable) {
        dumpFailure(blankCommand(1), {5, 0x24, 0x00, "invalid field in cdb"}, false, d.address);
        err("%s: Cannot blank disk, aborting.\n", progName.c_str());
        return 255;
    }
    out("Blanking %s\n", text);
    Fault hung;
    if (faults::take(d.index, "cdrecord", {"hangblank"}, &hung)) {
        faults::stall(hung);  // a drive that never finishes: nothing is blanked
        return 255;
    }
    int seconds = simulatedBlankSeconds(type, d, speed);
    simSleep(seconds);
    // A dummy run takes the same time and prints the same lines but leaves the disc alone.
    if (!o.dummy) {
        updateDrive(d, [&](Drive& x) {
            // With one session or none, removing the last session empties the disc, so it is wiped
            // as for the other types.
            if (type != "session" || x.sessionCount() <= 1) {
                x.wipe();
                return;
            }
            // Sessions count from 1, since cdrecordWrite() gives new tracks sessionCount() + 1;
            // the count is therefore also the last session's number.
            int last = x.sessionCount();
            x.tracks.erase(std::remove_if(x.tracks.begin(), x.tracks.end(),
                                          [&](const Track& t) { return t.session == last; }),
                           x.tracks.end());
            x.finalized = false;
            // usedEnd() has to be asked after the tracks are erased, so that the file is cut
            // behind the last remaining one. If that ends at sector 1000, 2048000 bytes stay.
            if (truncate(x.discPath().c_str(), x.usedEnd() * dataSector) != 0) {
                err("%s: cannot shorten the disc\n", progName.c_str());
            }
        });
    }
    out("Blanking time: %s\n", timeText(seconds).c_str());
    return 0;
}

// Requires a known medium, as k is used without a null test. Sources and capacity are checked
// before the countdown, the tracks are written in order, and the drive's track list is updated
// last. Returns 255 for a refusal or an interrupt, 254 after a write error, 0 otherwise.
int cdrecordWrite(const CdrOptions& o, Drive& d) {
    const MediumKind* k = d.kind();
    bool dvd = k->dvd;
    if (!d.canWrite(d.medium)) {
        dumpFailure(write10(0, 1), {5, 0x30, 0x00, "incompatible medium installed"}, false,
                    d.address);
        err("%s: Cannot write %s media with this drive.\n", progName.c_str(), d.medium.c_str());
        return 255;
    }
    // All sources are opened before anything is written, so an unreadable last track costs no
    // disc.
    std::vector<std::unique_ptr<Source>> sources;
    for (const CdrTrack& t : o.tracks) {
        sources.emplace_back(new Source());
        if (!openSource(t, sources.back().get())) return 255;
    }
    // The tool numbers the tracks of its own command line from 1; the disc's numbering goes on
    // from the tracks already there.
    const int firstNumber = 1;
    // Used to name audio files: with two tracks on the disc, the first new one is track03.cdda
    // although the messages call it track 01.
    const int firstOnDisc = static_cast<int>(d.tracks.size()) + 1;
    // Negative when the disc cannot be appended to. That is refused only after the track list and
    // medium data are printed, so the list uses 0 in its place.
    long nwa = d.nextWritable();
    long long total = 0;
    for (const auto& s : sources) total += blocksOf(*s);
    if (o.verbose) {
        printTrackList(sources, o, firstNumber);
        long long end = std::max(nwa, 0L) + total;
        if (dvd) {
            out("Total size:     %4llu MB = %lld sectors\n",
                static_cast<unsigned long long>(total * 2048 >> 20), total);
        } else {
            out("Total size:     %4llu MB (%02lld:%02lld.%02lld) = %lld sectors\n",
                static_cast<unsigned long long>(total * 2048 >> 20), total / 4500,
                (total / 75) % 60, (total % 75) * 100 / 75, total);
            // Here the last field is frames, and 150 sectors (2 s) are added as the usual offset
            // of CD time addresses: end 20000 prints as 04:28/50.
            out("Lout start:     %4llu MB (%02lld:%02lld/%02lld) = %lld sectors\n",
                static_cast<unsigned long long>(end * 2048 >> 20), (end + 150) / 4500,
                ((end + 150) / 75) % 60, (end + 150) % 75, end);
        }
    }
    out("Current Secsize: 2048\n");
    if (o.verbose) cdrPrintAtip(d);
    if (nwa < 0) {
        dumpFailure(write10(d.usedEnd(), 1), {5, 0x21, 0x02, "invalid address for write"}, false,
                    d.address);
        err("%s: Cannot get next writable address.\n", progName.c_str());
        return 255;
    }
    long freeBlocks = d.freeBlocks();
    long long remaining = freeBlocks - total;
    if (o.verbose) {
        out("Blocks total: %ld Blocks current: %ld Blocks remaining: %lld\n", d.capacity,
            freeBlocks, remaining);
    }
    Fault f;
    // The fault is not taken when the data really is too large, because the first test already
    // decides.
    bool mayNotFit = remaining < 0 || faults::take(d.index, "cdrecord", {"maynotfit"}, &f);
    if (mayNotFit) {
        // A DVD stops here unless overburn is given. A CD only gets the warning, and the write
        // then runs until maxBytes ends it.
        if (dvd && !o.overburn) {
            err("%s: Data does not fit on current disk.\n", progName.c_str());
            return 255;
        }
        err("%s: WARNING: Data may not fit on current disk.\n", progName.c_str());
    }
    if (faults::take(d.index, "cdrecord", {"highspeed"}, &f)) {
        err("%s: Trying to use high speed medium on low speed writer.\n", progName.c_str());
        return 255;
    }
    if (faults::take(d.index, "cdrecord", {"reload"}, &f)) {
        out("Drive needs to reload the media to return to proper status.\n");
        out("Re-load disk and hit <CR>");
        out("\n");  // standard error is a pipe: the real tool ends the prompt with a newline
        bool dataOnStdin = std::any_of(o.tracks.begin(), o.tracks.end(),
                                       [](const CdrTrack& t) { return t.path == "-"; });
        char c;
        if (dataOnStdin) {
            pause();  // the key would come from the image's pipe: wait to be stopped instead
        } else {
            // Reads single bytes so that nothing after the newline is consumed; end of input or a
            // read error also ends the wait.
            while (read(0, &c, 1) == 1 && c != '\n') {
            }
        }
    }
    int speed = cdrSpeedFor(o, d);
    err("Speed set to %d KB/s\n", speed * (dvd ? 1385 : 176));
    if (!o.modeGiven && o.verbose) {
        err("%s: No write mode specified.\n", progName.c_str());
        err("%s: Assuming -tao mode.\n", progName.c_str());
    }
    out("Starting to write CD/DVD at speed %5.1f in %s%s %s mode for %s session.\n",
        static_cast<double>(speed), o.dummy ? "dummy" : "real", o.force ? " force" : "",
        o.mode.c_str(), o.multi ? "multi" : "single");
    graceCountdown(o);
    bool stdinUsed = std::any_of(o.tracks.begin(), o.tracks.end(),
                                 [](const CdrTrack& t) { return t.path == "-"; });
    if (stdinUsed || o.waiti) {
        out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    }
    // Changes only messages in this function; the write job is not told of it.
    bool burnfree = o.driveropts.find("burnfree") != std::string::npos;
    out("BURN-Free is %s.\n", burnfree ? "ON" : "OFF");
    out("Performing OPC...\n");
    opcPause();
    if (faults::take(d.index, "cdrecord", {"pca"}, &f)) {
        dumpFailure(sendOpc(), {3, 0x73, 0x03, "power calibration area error"}, false, d.address);
        err("%s: OPC failed.\n", progName.c_str());
        return 255;
    }
    if (o.mode == "SAO") out("Sending CUE sheet...\n");

    Fault writeFault;
    // Taken once for the whole run, so corrupt and verifydiff apply to each track written, while a
    // failing kind ends the loop at the first failure.
    bool haveWriteFault = faults::take(
        d.index, "cdrecord",
        {"underrun", "writeerror", "sense", "hangwrite", "corrupt", "verifydiff"}, &writeFault);
    // Must come before the first write: from here a stop request ends the track in an orderly way,
    // and what was written can still be recorded.
    catchStopSignals();
    if (Settings::get().rate > 0) raiseToRealTime();
    // Opened without O_TRUNC, because earlier sessions live in the same file.
    UniqueFd disc(open(d.discPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!disc.valid()) {
        err("%s: %s. Cannot open the disc.\n", progName.c_str(), strerror(errno));
        return 255;
    }
    // Bytes per second at single speed. For CD it is 75 sectors of 2048 bytes, so 10x is 1536000;
    // the KB/s message uses the audio figure of 176 instead.
    double unit = dvd ? 1385000.0 : 153600.0;
    // Overburning adds 9000 sectors, two minutes, on a CD. On a DVD it lifts only the earlier
    // refusal, not this limit.
    long long capacityBlocks = d.capacity + (o.overburn && !dvd ? 9000 : 0);
    long next = nwa;
    int session = d.sessionCount() + 1;
    std::vector<Track> written;
    bool failed = false;
    double writeStart = monotonicSeconds();
    long long totalBytes = 0;
    // Overwritten by each track, so the put, get, empty and full counts printed at the end are
    // those of the last one. minFill covers all tracks.
    WriteResult last;
    int minFill = 100;
    for (size_t i = 0; i < sources.size() && !failed; i++) {
        Source& s = *sources[i];
        int number = firstNumber + static_cast<int>(i);
        long long sector = s.audio ? audioSector : dataSector;
        Track t;
        t.start = next;
        t.audio = s.audio;
        t.session = session;
        int outFd = disc.get();
        // A data track lies in the disc file at its sector address times 2048: sector 1000 starts
        // at byte 2048000.
        off_t offset = static_cast<off_t>(next) * dataSector;
        UniqueFd audioFile;
        // Audio goes to its own file from offset 0, since its 2352-byte sectors do not fit the
        // 2048-byte grid of the disc file. It still takes sector addresses, so a following data
        // track starts beyond a gap there.
        if (s.audio) {
            char name[32];
            snprintf(name, sizeof name, "track%02d.cdda", firstOnDisc + static_cast<int>(i));
            t.audioFile = name;
            makeDirs(d.dir + "/audio");
            // In a dummy run no file is created, and none left from before is truncated.
            if (!o.dummy) {
                audioFile.reset(open((d.dir + "/audio/" + name).c_str(),
                                     O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            }
            outFd = audioFile.get();
            offset = 0;
        }
        out("Starting new track at sector: %ld\n", next);
        long long sizeMB = s.bytes >= 0 ? s.bytes >> 20 : -1;
        if (o.verbose) {
            if (sizeMB >= 0) {
                out("\rTrack %02d:    0 of %4lld MB written.", number, sizeMB);
            } else {
                out("\rTrack %02d:    0 MB written.", number);
            }
        }
        WriteJob job;
        job.inFd = s.fd;
        job.limit = s.bytes;
        job.outFd = outFd;
        job.outOffset = offset;
        job.dryRun = o.dummy || outFd < 0;
        // Room left on the medium in this track's sector size, at least 0: with 1000 sectors free,
        // 2048000 bytes of data or 2352000 of audio. It also stops input of unknown length.
        job.maxBytes = std::max(0LL, (capacityBlocks - next) * sector);
        job.unitBytesPerSecond = unit;
        job.rate = Settings::get().rate;
        job.fifoSize = static_cast<size_t>(o.fifoSize);
        if (haveWriteFault && writeFault.kind != "corrupt" && writeFault.kind != "verifydiff") {
            // Faults strike halfway, rounded down to a whole sector: 10000 bytes give 5000 / 2048
            // = 2 sectors, 4096 bytes. An unknown or empty length gives 0.
            long long half = s.bytes > 0 ? s.bytes / 2 / sector * sector : 0;
            if (writeFault.kind == "hangwrite") {
                job.stallAfter = half;
                long long seconds = 3600;
                if (!writeFault.args.empty()) parseLong(writeFault.args[0], &seconds);
                job.stallSeconds = static_cast<double>(seconds);
            } else {
                job.failAfter = half;
            }
        }
        // Captures this iteration's locals by reference, so the job must not be kept beyond it.
        // Each report starts with a carriage return and ends without a newline, hence the leading
        // newline of later verbose messages.
        job.onProgress = [&](const WriteProgress& p) {
            if (!o.verbose) return;
            double shown = Settings::get().rate > 0 ? p.speedX : static_cast<double>(speed);
            out("\rTrack %02d: %4lld", number, p.bytes >> 20);
            if (sizeMB >= 0) {
                out(" of %4lld MB", sizeMB);
            } else {
                out(" MB");
            }
            out(" written");
            out(" (fifo %3d%%)", p.fifoPercent);
            // The drive buffer is derived from the FIFO: 50% shows as 80 + 10 = 90%, and an empty
            // FIFO as 80%.
            out(" [buf %3d%%]", std::min(100, 80 + p.fifoPercent / 5));
            out(" %5.1fx", shown);
            out(".");
        };
        last = writeTrack(job);
        minFill = std::min(minFill, last.minFifo);
        long long bytes = last.bytesWritten;
        totalBytes += bytes;
        // Tested first, so an interrupt is reported as such even if the write also failed.
        if (last.interrupted) {
            failed = true;
            out("%s%s: Caught interrupt.\n", o.verbose ? "\n" : "", progName.c_str());
        } else if (last.writeError || last.endOfMedium) {
            failed = true;
            // The first sector not fully written: a track starting at 1000 that stops after 4096
            // data bytes reports 1002.
            long lba = next + static_cast<long>(bytes / sector);
            if (last.endOfMedium) {
                writeFailure(write10(lba, 27), {5, 0x21, 0x00, "lba out of range"}, false);
            } else {
                writeFailure(write10(lba, 27), faultSense(writeFault),
                             writeFault.kind == "underrun");
            }
            out("%swrite track data: error after %lld bytes\n", o.verbose ? "\n" : "", bytes);
        } else {
            // Fills the last sector, then adds the asked padding: 5000 bytes with 30720 of padding
            // need 1144 + 30720 zeros, ending at 36864 bytes or 18 sectors, as blocksOf()
            // foretold.
            long long padTo = (bytes + sector - 1) / sector * sector;
            long long pad = padTo - bytes + s.padBytes;
            // Keeps the announced size: with 8192 bytes announced and 4096 delivered, 4096 zeros
            // follow. An unknown length is -1 and adds nothing.
            if (s.bytes > bytes) pad += s.bytes - bytes;  // a source that ended early
            if (s.padBytes > 0 && o.verbose) {
                out("\nTrack %02d: writing %3lld KB of pad data.\n", number, s.padBytes >> 10);
            }
            writeZeros(outFd, offset + static_cast<off_t>(bytes), pad, job.dryRun);
            bytes += pad;
            totalBytes += pad;
            out("%sTrack %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n",
                o.verbose && s.padBytes == 0 ? "\n" : "", number, last.bytesRead, bytes,
                bytes / sector);
        }
        // Rounded up, so after a failure a partly written sector counts as used. Such a track is
        // recorded as well, unless it has no bytes at all.
        t.length = static_cast<long>((bytes + sector - 1) / sector);
        if (haveWriteFault && (writeFault.kind == "corrupt" || writeFault.kind == "verifydiff") &&
            !job.dryRun) {
            // Done after the padding, on bytes already written. The exit status is not affected,
            // so the damage shows when the disc is read back.
            if (!flipDataByte(outFd, offset, bytes))
                err("%s: cannot corrupt the disc\n", progName.c_str());
        }
        if (t.length > 0) written.push_back(t);
        next += t.length;
    }
    disc.reset();
    // The tracks so far, including the one cut short, are recorded and the disc is closed to
    // further writing. Fixation and the statistics are skipped.
    if (writeInterrupted) {
        if (!o.dummy) {
            updateDrive(d, [&](Drive& x) {
                for (const Track& t : written) x.tracks.push_back(t);
                x.finalized = true;
            });
        }
        return 255;
    }
    double writeSeconds = monotonicSeconds() - writeStart;
    out("Writing  time: %s\n", timeText(writeSeconds).c_str());
    // Measured only when a rate is set: 153600000 bytes in 100 s on a CD are 10.0x. Otherwise the
    // nominal speed is shown.
    double avg = writeSeconds > 0 && Settings::get().rate > 0
                     ? static_cast<double>(totalBytes) / writeSeconds / unit
                     : static_cast<double>(speed);
    out("Average write speed %5.1fx.\n", avg);
    out("Min drive buffer fill was %d%%\n", std::min(100, 80 + minFill / 5));
    // Controls only the messages and the waiting time; whether the disc stays open is decided
    // below from failed and o.multi.
    if (!o.nofix) {
        out("Fixating...\n");
        if (o.dummy) out("WARNING: Some drives don't like fixation in dummy mode.\n");
        // Integer steps, left to right: a blank disc at speed 8 takes 150 / 8 = 18, * 140 / 100 =
        // 25, + 1 = 26 s. d must not be updated before this, or a first write would no longer
        // count as blank.
        int seconds = (d.isBlank() ? 150 : 90) / speed * 140 / 100 + 1;
        simSleep(seconds);
        out("Fixating time: %s\n", timeText(seconds).c_str());
    }
    if (burnfree) out("BURN-Free was never needed.\n");
    err("%s: fifo had %ld puts and %ld gets.\n", progName.c_str(), last.puts, last.gets);
    err("%s: fifo was %ld times empty and %ld times full, min fill was %d%%.\n", progName.c_str(),
        last.empties, last.fulls, minFill);
    if (!o.dummy) {
        updateDrive(d, [&](Drive& x) {
            for (const Track& t : written) x.tracks.push_back(t);
            // A failed write leaves a disc that cannot be appended to; -multi keeps it open.
            x.finalized = failed || !o.multi;
        });
    }
    // The disc has been recorded and closed in both cases; only the status tells a write error
    // from success.
    return failed ? 254 : 0;
}

}  // namespace sim
