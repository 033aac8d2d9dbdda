// The output lines of a comparison and its cancel file. Untrusted input: the texts reported
// (from the disc and from local file names; control characters replaced) and the cancel file,
// which anybody may make (only one made by the caller or root, since this run began, counts).
// Ends the program when the cancel file has appeared.
#include "tools/disc/Reporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/disc/Compare.h"
#include "tools/setuid/OutputLine.h"

namespace disc {

Reporter::Reporter() : started(static_cast<long>(time(nullptr))) {
    cancelFile = "/tmp/TUKcancel-" + std::to_string(getpid());
}

void Reporter::total(long long bytes) {
    totalBytes = bytes;
    std::printf("%lld MB total\n", (bytes + (1 << 20) - 1) >> 20);
    std::fflush(stdout);
}

void Reporter::progress(long long bytes) {
    long long mb = bytes >> 20;
    if (mb == lastMB) return;
    lastMB = mb;
    int percent = totalBytes > 0 ? static_cast<int>(bytes * 100 / totalBytes) : 100;
    std::printf("%lld MB, %d%%\n", mb, std::min(percent, 100));
    std::fflush(stdout);
    checkCancel();
}

void Reporter::difference(const std::string& text) {
    count++;
    std::printf("error: %s\n", shown(text).c_str());
    std::fflush(stdout);
}

void Reporter::checkCancel() {
    // Only a file the caller (or root) made counts, and only one made since this run began:
    // an old file left for a process that had this number before is no request to this one
    // (a little slack covers a request made while this run was starting).
    struct stat info;
    if (::lstat(cancelFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (info.st_uid != getuid() && info.st_uid != 0) return;
    if (static_cast<long>(info.st_mtime) < started - 2) return;
    ::unlink(cancelFile.c_str());
    std::printf("cancelled\n");
    std::fflush(stdout);
    std::exit(outcomeCancelled);
}

}  // namespace disc
