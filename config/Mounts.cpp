// The /proc files of the writer detection. Untrusted input: the environment variable naming
// the proc directory (set by whoever starts the server) and the files' contents, which are only
// searched, never interpreted. Failures: isMounted throws when the mounts file cannot be read.
#include "config/Mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/ConfigPaths.h"
#include "foundation/Exception.h"

namespace {

// Closes a descriptor on every path out of a function.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd(fd) {}
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Appends the whole file (at most maxBytes when maxBytes >= 0); false when it cannot be opened.
bool readFile(const char* path, long maxBytes, std::string& out) {
    FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return false;
    char block[4096];
    while (maxBytes < 0 || static_cast<long>(out.size()) < maxBytes) {
        size_t want = sizeof block;
        if (maxBytes >= 0 && static_cast<long>(want) > maxBytes - static_cast<long>(out.size()))
            want = static_cast<size_t>(maxBytes - static_cast<long>(out.size()));
        ssize_t got = ::read(fd.get(), block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(block, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

String procDirectory() {
    const char* dir = std::getenv("RIZEDEZUV_PROC_DIR");
    if (!dir || !*dir) dir = "/proc";
    return withoutTrailingSlashes(dir);
}

String procFile(const char* name) {
    return joinPath(procDirectory().cStr(), name);
}

String readSmallFile(const char* path, int maxBytes) {
    std::string text;
    readFile(path, maxBytes, text);
    // Texts stop at a NUL byte; the proc files never hold one.
    return String(text.c_str());
}

bool isMounted(const char* rawDevice) {
    String path = procFile("mounts");
    std::string mounts;
    if (!readFile(path.cStr(), -1, mounts)) throw new Exception("Cannot open %s", path.cStr());
    std::string needle(rawDevice);
    needle += ' ';
    return mounts.find(needle) != std::string::npos;
}
