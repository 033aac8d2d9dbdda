// readcd-dummy: reads sectors of a simulated drive's disc to a file or to standard output, with
// the real tool's report lines on standard error ("Capacity:", "end:", "addr: ... cnt: ...\r").
// Untrusted input: the command line (dev=, speed=, sectors=A-B, f=FILE); the output file is
// created where the caller says, as the real tool does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Faults.h"
#include "Run.h"
#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

namespace {

// Parses the options, lets beginRun find the drive and record the run, then copies 2048-byte
// sectors from the drive's disc file to the output in pieces of up to 64. writeOut pushes each
// piece out in full, and the loop sleeps when it runs ahead of the configured rate. The report
// lines here go through err, so with f=- standard output carries sector data alone. Failures of
// the command line, the drive or the copy return 255.
void printVersion() {
    err("readcd 2.01.01a05 is not what you see here. This line is only a fake for too clever\n");
    err("GUIs and other frontend applications. In fact, this program is:\n");
    err("readom 1.1.11 (Linux)\n");
}

// write may accept fewer bytes than asked, so the loop goes on from what is done until n bytes are
// out. An interrupted call is retried; a result of 0 counts as failure, so the loop cannot spin.
bool writeOut(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int readcdMain(int argc, char** argv) {
    std::string dev, file;
    long long speed = 0, first = 0, last = -1;
    bool rangeGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            // Answered before a device is looked up, so the run is recorded with drive number -1,
            // whatever dev= said.
            state::recordRun(-1, argc, argv);
            printVersion();
            return 0;
        }
        if (startsWith(a, "dev=")) dev = a.substr(4);
        if (startsWith(a, "f=")) file = a.substr(2);
        if (startsWith(a, "speed=")) parseLong(a.substr(6), &speed);
        if (startsWith(a, "sectors=")) {
            std::string r = a.substr(8);
            size_t dash = r.find('-');
            // "0-100" splits at position 1 into first 0 and last 100. A leading minus leaves an
            // empty first half, which parseLong rejects. Equal ends such as "5-5" are accepted and
            // copy nothing.
            if (dash == std::string::npos || !parseLong(r.substr(0, dash), &first) ||
                !parseLong(r.substr(dash + 1), &last) || first < 0 || last < first) {
                err("%s: Bad sector range '%s'.\n", progName.c_str(), r.c_str());
                // beginRun, which records a normal run, is not reached from here, so the run has
                // to be recorded before returning.
                state::recordRun(-1, argc, argv);
                return 255;
            }
            rangeGiven = true;
        }
    }
    Run run = beginRun(dev, "readcd", argc, argv);
    if (run.index < 0 || run.noOpen) {
        err("%s: No such file or directory. Cannot open SCSI driver.\n", progName.c_str());
        return 255;
    }
    Drive& d = run.drive;
    Fault f;
    // The tests run left to right: a queued fault is asked for only when a medium is present and
    // the tray is closed.
    if (!d.hasMedium() || d.trayOpen ||
        faults::take(d.index, "readcd", {"nomedium", "notready"}, &f)) {
        err("%s: Medium not present. Cannot read capacity.\n", progName.c_str());
        return 255;
    }
    if (speed > 0) {
        // 1x counts as 176 kB/s here. speed=8 gives 1408 kB/s, shown as CD 8x and, by whole-number
        // division, DVD 1x.
        int kbs = static_cast<int>(speed) * 176;
        err("Read  speed: %5d kB/s (CD %3dx, DVD %2dx).\n", kbs, kbs / 176, kbs / 1385);
        err("Write speed: %5d kB/s (CD %3dx, DVD %2dx).\n", kbs, kbs / 176, kbs / 1385);
    }
    long capacity = d.usedEnd();
    // A block is 2 kB: 1000 blocks print as 2000 kBytes, 1 MBytes (2000 / 1024) and 2 prMB
    // (2048000 / 1000000), each rounded down.
    err("Capacity: %ld Blocks = %ld kBytes = %ld MBytes = %ld prMB\n", capacity, capacity * 2,
        capacity * 2 / 1024, capacity * 2048 / 1000000);
    err("Sectorsize: 2048 Bytes\n");
    // Tested only after the capacity lines, so a run without f= still reports the capacity before
    // it returns 255.
    if (file.empty()) {
        err("%s: No output file given (f=).\n", progName.c_str());
        return 255;
    }
    // Without sectors= the whole disc is read: from 0 up to, but not including, the capacity.
    if (!rangeGiven) last = capacity;
    int bus = 0, target = 0, lun = 0;
    sscanf(d.address.c_str(), "%d,%d,%d", &bus, &target, &lun);
    err("Copy from SCSI (%d,%d,%d) disk to file '%s'\n", bus, target, lun, file.c_str());
    err("end:  %8lld\n", last);
    // For "-" the guard holds -1, so closing it later leaves standard output alone. An existing
    // file is emptied here, before the first sector is read.
    UniqueFd outFile(
        file == "-" ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    int outFd = file == "-" ? 1 : outFile.get();
    if (outFd < 0) {
        err("%s: %s. Cannot open '%s'.\n", progName.c_str(), strerror(errno), file.c_str());
        return 255;
    }
    // A disc file that cannot be opened is no error: inFd stays negative and the sectors are
    // delivered as zeros.
    UniqueFd inFile(open(d.discPath().c_str(), O_RDONLY | O_CLOEXEC));
    int inFd = inFile.get();
    const long chunk = 64;
    std::vector<char> buf(static_cast<size_t>(chunk) * 2048);
    double start = monotonicSeconds();
    // Bytes per second at 1x, for the pacing below.
    double unit = d.kind()->dvd ? 1385000.0 : 153600.0;
    long long addr = first;
    int status = 0;
    // The sector range is half-open at its end, as the real tool reads it.
    while (addr < last) {
        long cnt = static_cast<long>(std::min<long long>(chunk, last - addr));
        // A piece that crosses the capacity fails as a whole. With capacity 90 and range 0-100,
        // sectors 0 to 63 are written, then 64 + 36 exceeds 90 and the copy stops.
        if (addr + cnt > capacity) {
            err("\n%s: Input/output error. Cannot read source disk\n", progName.c_str());
            status = 255;
            break;
        }
        err("addr: %8lld cnt: %ld\r", addr, cnt);
        size_t n = static_cast<size_t>(cnt) * 2048;
        // Cleared for each piece, because a short or failed pread would otherwise leave the
        // previous piece's data in the buffer.
        std::fill(buf.begin(), buf.begin() + static_cast<long>(n), 0);
        if (inFd >= 0) {
            ssize_t got = pread(inFd, buf.data(), n, static_cast<off_t>(addr) * 2048);
            (void)got;  // sectors past the end of the file are unwritten: zeros
        }
        if (!writeOut(outFd, buf.data(), n)) {
            err("\n%s: %s. Cannot write '%s'.\n", progName.c_str(), strerror(errno), file.c_str());
            status = 255;
            break;
        }
        addr += cnt;
        if (Settings::get().rate > 0) {
            // The due time is worked out from all bytes since the start, so errors of single
            // sleeps do not add up. At rate 1 on a CD, 64 sectors are 131072 bytes and due after
            // about 0.85 seconds. Rate 0 skips the pacing.
            double due = static_cast<double>((addr - first) * 2048) / (Settings::get().rate * unit);
            double ahead = due - (monotonicSeconds() - start);
            if (ahead > 0) usleep(static_cast<useconds_t>(ahead * 1e6));
        }
    }
    inFile.reset();
    outFile.reset();
    if (status != 0) return status;
    err("addr: %8lld", addr);
    err("\n");
    // At least one millisecond, so that the speed below never divides by zero on an empty or very
    // fast copy.
    double seconds = std::max(monotonicSeconds() - start, 0.001);
    double kb = static_cast<double>((last - first) * 2);
    err("Time total: %d.%03dsec\n", static_cast<int>(seconds),
        static_cast<int>(seconds * 1000) % 1000);
    err("Read %.2f kB at %.1f kB/sec.\n", kb, kb / seconds);
    return 0;
}

}  // namespace sim
