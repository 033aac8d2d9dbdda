// simdrive-ctl: the control command of the simulated drives, for tests and demos. It inserts and
// removes media, opens and closes trays, queues faults, sets the operator and the speed, and
// reads back the disc and the record of runs. Run without arguments for the list of commands.
// Untrusted input: its command line (drive names are matched against known drives only; the
// file given to "load-image" is read as the disc's bytes). Exit status 0 on success, 1 on a
// failed command, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "DiscWriter.h"
#include "DriveState.h"
#include "Faults.h"
#include "Run.h"
#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

// One literal, joined by the compiler from the pieces below. Command names are matched by string
// comparison in ctlMain and driveCommand, so a command added or renamed there must be changed here
// by hand too.
const char* usageText =
    "usage: simdrive-ctl COMMAND [ARGS]   (state directory: $SIMDRIVE_STATE)\n"
    "  init                          replace all drives by the defaults (0: CD writer, 1: DVD "
    "writer)\n"
    "  clear                         remove every drive\n"
    "  add-drive ADDR VENDOR PRODUCT REVISION MEDIA=SPEED,...   add a drive, print its number\n"
    "  list                          one line per drive\n"
    "  show DRIVE                    the drive's state\n"
    "  insert DRIVE TYPE [BLOCKS]    put in a fresh blank medium (tray closed)\n"
    "  load-image DRIVE TYPE FILE [open]   put in a medium written with FILE as one session\n"
    "  remove DRIVE                  take the medium out\n"
    "  open DRIVE | close DRIVE      open or close the tray\n"
    "  operator DRIVE TYPE|keep|none after an eject, swap the disc for a fresh one of TYPE (or\n"
    "                                close the tray on the same disc) at the next run\n"
    "  fault DRIVE KIND[:TOOL] [ARGS...]   queue a fault (see docs/simulated-drive.md)\n"
    "  faults DRIVE | clear-faults DRIVE\n"
    "  runs [DRIVE] | clear-runs [DRIVE]   the record of tool runs\n"
    "  disc DRIVE                    path of the disc file (the raw device's bytes)\n"
    "  read DRIVE [START [COUNT]]    write disc sectors to standard output\n"
    "  msinfo DRIVE                  print LAST_SESSION_START,NEXT_WRITABLE\n"
    "  speed RATE [TICK]             writing speed in multiples of 1x (0 = unthrottled) and real\n"
    "                                seconds per simulated second of waiting\n"
    "  state-dir                     print the state directory\n";

// Goes to standard error, so that output meant for a pipe, such as the sectors from "read", never
// has help text mixed in. The returned 2 becomes the exit status when a caller returns it.
int usage() {
    fprintf(stderr, "%s", usageText);
    return 2;
}

// Returns 1 so that a command can report and leave in one statement, "return fail(...)".
int fail(const std::string& message) {
    fprintf(stderr, "simdrive-ctl: %s\n", message.c_str());
    return 1;
}

// Loads the drive named by argument i into d and returns its index. The two negative results
// differ: -2 means the argument was not given, which driveCommand turns into a usage error, and -1
// means that it names no drive that can be loaded.
int driveArg(const std::vector<std::string>& a, size_t i, Drive* d) {
    if (i >= a.size()) return -2;
    int index = state::resolve(a[i]);
    if (index < 0 || !state::load(index, d)) return -1;
    return index;
}

// The order of the tests matters: an empty drive must be ruled out before blankness is asked
// about, and a blank disc before finalized is used to tell a closed disc from one that still takes
// sessions.
const char* status(const Drive& d) {
    if (!d.hasMedium()) return "none";
    if (d.isBlank()) return "blank";
    return d.finalized ? "complete" : "appendable";
}

void show(const Drive& d) {
    printf("drive %d\n", d.index);
    printf("address %s\n", d.address.c_str());
    printf("raw %s\n", d.rawDevice().c_str());
    printf("disc %s\n", d.discPath().c_str());
    printf("vendor %s\nproduct %s\nrevision %s\n", d.vendor.c_str(), d.product.c_str(),
           d.revision.c_str());
    // Joined with commas and without a trailing one: entries A with 4 and B with 8 give "A=4,B=8".
    std::string writes;
    for (const auto& w : d.writes)
        writes += (writes.empty() ? "" : ",") + w.first + "=" + std::to_string(w.second);
    printf("writes %s\n", writes.c_str());
    printf("tray %s\n", d.trayOpen ? "open" : "closed");
    printf("medium %s\n", d.hasMedium() ? d.medium.c_str() : "none");
    printf("capacity %ld\n", d.capacity);
    printf("status %s\n", status(d));
    printf("sessions %d\n", d.sessionCount());
    // Tracks are stored from index 0 but printed from 1, so tracks[0] appears as "track 1".
    for (size_t i = 0; i < d.tracks.size(); i++) {
        const Track& t = d.tracks[i];
        printf("track %zu %ld %ld %s %d\n", i + 1, t.start, t.length, t.audio ? "audio" : "data",
               t.session);
    }
    printf("last-session-start %ld\n", d.lastSessionStart());
    printf("next-writable %ld\n", d.nextWritable());
    printf("free %ld\n", d.freeBlocks());
    printf("operator %s\n", d.operatorMedium.empty() ? "none" : d.operatorMedium.c_str());
    printf("faults %zu\n", faults::list(d.index).size());
}

// The medium type and the block count are both checked before updateDrive, so a mistyped command
// leaves the drive as it was.
int insert(Drive& d, const std::vector<std::string>& a) {
    if (a.size() < 3) return usage();
    const MediumKind* k = findMedium(a[2]);
    if (!k) return fail("unknown medium type " + a[2] + " (known: " + mediumNames() + ")");
    // 0 stands for "no count given" when it reaches insertFresh, which is why a 0 typed by the
    // user is refused like a negative count.
    long long blocks = 0;
    if (a.size() > 3 && (!parseLong(a[3], &blocks) || blocks <= 0)) return fail("bad block count");
    updateDrive(d, [&](Drive& x) { x.insertFresh(*k, static_cast<long>(blocks)); });
    return 0;
}

int loadImage(Drive& d, const std::vector<std::string>& a) {
    if (a.size() < 4) return usage();
    const MediumKind* k = findMedium(a[2]);
    if (!k) return fail("unknown medium type " + a[2]);
    // Opened before the drive is touched: a file name that cannot be opened then fails without
    // replacing the medium already in the drive.
    UniqueFd in(open(a[3].c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(a[3] + ": " + strerror(errno));
    // Only the exact word "open" leaves the disc appendable; with any other word, or none, it ends
    // up finalized.
    bool appendable = a.size() > 4 && a[4] == "open";
    updateDrive(d, [&](Drive& x) {
        x.insertFresh(*k, 0);
        // O_TRUNC drops the bytes of an earlier disc file, so the tail of a longer one cannot show
        // up behind a shorter image.
        UniqueFd disc(open(x.discPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        WriteJob job;
        job.inFd = in.get();
        job.outFd = disc.get();
        WriteResult r = writeTrack(job);
        // Rounds up to whole 2048-byte blocks and fills the last one with zeros. An image of 5000
        // bytes gives (5000 + 2047) / 2048 = 3 blocks and 6144 - 5000 = 1144 zeros; one of 4096
        // bytes gives 2 blocks and no padding.
        long blocks = static_cast<long>((r.bytesWritten + 2047) / 2048);
        writeZeros(disc.get(), r.bytesWritten, blocks * 2048LL - r.bytesWritten, false);
        Track t;
        t.start = 0;
        t.length = blocks;
        x.tracks.push_back(t);
        x.finalized = !appendable;
    });
    return 0;
}

// START and COUNT are in sectors of 2048 bytes. A start beyond the end of the file prints nothing
// and still succeeds, while a negative one makes lseek fail and is reported.
int readDisc(const Drive& d, const std::vector<std::string>& a) {
    long long start = 0, count = -1;
    if (a.size() > 2 && !parseLong(a[2], &start)) return usage();
    if (a.size() > 3 && !parseLong(a[3], &count)) return usage();
    UniqueFd in(open(d.discPath().c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail("no disc file");
    if (lseek(in.get(), static_cast<off_t>(start) * 2048, SEEK_SET) < 0) return fail("bad start");
    // -1 means no limit: left then stays negative, never reaches 0, and the loop ends when read
    // returns nothing more. A count of 0 skips the loop altogether.
    long long left = count < 0 ? -1 : count * 2048;
    char buf[65536];
    while (left != 0) {
        size_t want =
            left < 0 ? sizeof buf : static_cast<size_t>(std::min<long long>(left, sizeof buf));
        ssize_t n = read(in.get(), buf, want);
        if (n <= 0) break;
        if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
        // Subtracts what was really read, so a short read just leads to another round. With a
        // count of 40, left starts at 81920, and full reads take 65536 and then 16384 bytes.
        if (left > 0) left -= n;
    }
    return 0;
}

// Without a drive argument the record in the state directory itself is used, with one the record
// in that drive's own directory.
int runs(const std::vector<std::string>& a, bool clear) {
    std::string path = Settings::get().stateDir + "/runs";
    if (a.size() > 1) {
        Drive d;
        int index = driveArg(a, 1, &d);
        if (index < 0) return fail("no such drive " + a[1]);
        path = d.dir + "/runs";
    }
    if (clear) {
        // The result is ignored, so clearing a record that does not exist succeeds as well.
        unlink(path.c_str());
        return 0;
    }
    printf("%s", readTextFile(path).c_str());
    return 0;
}

int addDrive(const std::vector<std::string>& a) {
    if (a.size() < 6) return usage();
    int index = state::addDrive(a[1], a[2], a[3], a[4], a[5]);
    printf("%d\n", index);
    return 0;
}

int speed(const std::vector<std::string>& a) {
    if (a.size() < 2) return usage();
    double rate = atof(a[1].c_str());
    // Without TICK the current value is read back and stored again, so changing the rate alone
    // does not reset it.
    double tick = a.size() > 2 ? atof(a[2].c_str()) : Settings::get().tick;
    if (rate < 0 || tick < 0) return fail("negative value");
    return Settings::store(rate, tick) ? 0 : fail("cannot write the settings");
}

// The drive is resolved before the command name is looked at. An unknown command is therefore
// answered with "no such drive" if its second word names none, and with the usage text if the
// drive exists or is left out.
int driveCommand(const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    Drive d;
    int index = driveArg(a, 1, &d);
    if (index == -2) return usage();
    if (index < 0) return fail("no such drive " + a[1]);
    if (cmd == "show") {
        show(d);
        return 0;
    }
    if (cmd == "insert") return insert(d, a);
    if (cmd == "load-image") return loadImage(d, a);
    if (cmd == "remove") {
        updateDrive(d, [](Drive& x) {
            x.wipe();
            x.medium = "";
            x.capacity = 0;
        });
        return 0;
    }
    if (cmd == "open") {
        updateDrive(d, [](Drive& x) { x.trayOpen = true; });
        return 0;
    }
    if (cmd == "close") {
        updateDrive(d, [](Drive& x) { x.closeTray(); });
        return 0;
    }
    if (cmd == "operator") {
        if (a.size() < 3) return usage();
        // Checked now, so that a misspelt type is refused here and not stored for the next run.
        if (a[2] != "none" && a[2] != "keep" && !findMedium(a[2]))
            return fail("unknown medium type " + a[2]);
        // "none" is stored as an empty string, which show prints as "none" again; "keep" is stored
        // as the word itself.
        updateDrive(d, [&](Drive& x) { x.operatorMedium = a[2] == "none" ? "" : a[2]; });
        return 0;
    }
    if (cmd == "fault") {
        std::string line;
        // Puts the words after the drive back into one line with single spaces, as faults::add
        // takes a single string: the arguments KIND 5 3 become "KIND 5 3".
        for (size_t i = 2; i < a.size(); i++) line += (i > 2 ? " " : "") + a[i];
        std::string message;
        return faults::add(index, line, &message) ? 0 : fail(message);
    }
    if (cmd == "faults") {
        for (const std::string& f : faults::list(index)) printf("%s\n", f.c_str());
        return 0;
    }
    if (cmd == "clear-faults") {
        faults::clear(index);
        return 0;
    }
    if (cmd == "disc") {
        printf("%s\n", d.discPath().c_str());
        return 0;
    }
    if (cmd == "read") return readDisc(d, a);
    if (cmd == "msinfo") {
        // A negative address means that nothing more can be written, so there is no pair of
        // numbers to print.
        if (d.nextWritable() < 0) return fail("disc is closed");
        printf("%ld,%ld\n", d.lastSessionStart(), d.nextWritable());
        return 0;
    }
    return usage();
}

}  // namespace

int ctlMain(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // Asking for help takes the same path as a usage error, so it also prints to standard error
    // and exits with 2.
    if (a.empty() || a[0] == "help" || a[0] == "-h" || a[0] == "--help") return usage();
    const std::string& cmd = a[0];
    // The commands from here to "clear" run before ensureInitialised, because they either need no
    // drives or set up or remove the drives themselves.
    if (cmd == "state-dir") {
        printf("%s\n", Settings::get().stateDir.c_str());
        return 0;
    }
    if (cmd == "speed") return speed(a);
    if (cmd == "init") {
        makeDirs(Settings::get().stateDir);
        state::resetToDefaults();
        unlink((Settings::get().stateDir + "/runs").c_str());
        return 0;
    }
    if (cmd == "clear") {
        makeDirs(Settings::get().stateDir + "/drives");
        for (int i : state::driveIndexes()) {
            Drive d;
            state::load(i, &d);
            d.wipe();
            unlink((d.dir + "/state").c_str());
        }
        return 0;
    }
    state::ensureInitialised();
    if (cmd == "add-drive") return addDrive(a);
    if (cmd == "list") {
        for (int i : state::driveIndexes()) {
            Drive d;
            // A drive whose state does not load is left out, and the others are still listed.
            if (!state::load(i, &d)) continue;
            printf("%d %s %s '%s' '%s' '%s' tray=%s medium=%s status=%s\n", i, d.address.c_str(),
                   d.rawDevice().c_str(), d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
                   d.trayOpen ? "open" : "closed", d.hasMedium() ? d.medium.c_str() : "none",
                   status(d));
        }
        return 0;
    }
    // Handled before driveCommand because the drive is optional here, whereas driveCommand answers
    // a missing one with the usage text.
    if (cmd == "runs" || cmd == "clear-runs") return runs(a, cmd == "clear-runs");
    return driveCommand(a);
}

}  // namespace sim
