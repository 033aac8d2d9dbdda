// The output of "tukp image" (see ImageOutput.h). The rule that matters: nothing this run did
// not create is ever unlinked. A new file is made with O_EXCL and removed on failure only while
// it is still the same file; an existing regular file is replaced by rename once the image is
// whole (its old contents survive a failure); anything else (/dev/null, a pipe) is written
// through and left in place.
#include "client/ImageOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/Uploader.h"

namespace tukp {

namespace {

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ImageOutput::ImageOutput(const std::string& name) : shown(name), target(name) {
    if (name == "-") {
        standardOutput = true;
        fd = STDOUT_FILENO;
        struct stat info;
        seekable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        return;
    }
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) {
        if (errno != ENOENT) fail("cannot write");
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot write");
        created = seekable = true;
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        // A device or a pipe: written through, never truncated or removed.
        fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot write");
        seekable =
            ::lseek(fd, 0, SEEK_CUR) >= 0 && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode);
        return;
    }
    // An existing file: the image goes beside it and takes its place only when complete.
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) fail("cannot write");
    target = resolved;
    std::string pattern = directoryOf(target) + "/." + baseOf(target) + ".tukpXXXXXX";
    fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) fail("cannot write a file beside");
    temporary = pattern;
    ::fchmod(fd, info.st_mode & 07777);
    seekable = true;
}

ImageOutput::~ImageOutput() {
    if (!committed) {
        if (!temporary.empty()) ::unlink(temporary.c_str());
        if (created && fd >= 0) {
            // Only the file this run made, should someone have put another in its place.
            struct stat mine, now;
            if (::fstat(fd, &mine) == 0 && ::lstat(target.c_str(), &now) == 0 &&
                mine.st_dev == now.st_dev && mine.st_ino == now.st_ino) {
                ::unlink(target.c_str());
            }
        }
    }
    if (fd >= 0 && !standardOutput) ::close(fd);
}

void ImageOutput::fail(const std::string& what) {
    throw UploadError(what + " " + shown + ": " + std::strerror(errno));
}

void ImageOutput::writeAll(const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write");
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void ImageOutput::write(long long number, const char* data) {
    if (seekable) {
        off_t at = static_cast<off_t>(number - 1) * sectorSize;
        if (::pwrite(fd, data, sectorSize, at) != sectorSize) fail("cannot write");
        return;
    }
    if (number < next) {
        errno = EINVAL;
        fail("sectors out of order for");
    }
    static const char zeros[sectorSize] = {};
    for (; next < number; next++) writeAll(zeros, sectorSize);
    writeAll(data, sectorSize);
    next = number + 1;
}

void ImageOutput::commit(long long sectors) {
    if (seekable) {
        struct stat info;
        bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        if (regular && ::ftruncate(fd, static_cast<off_t>(sectors) * sectorSize) != 0) {
            fail("cannot write");
        }
    } else {
        static const char zeros[sectorSize] = {};
        for (; next <= sectors; next++) writeAll(zeros, sectorSize);
    }
    if (!temporary.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) {
        fail("cannot replace");
    }
    committed = true;
}

}  // namespace tukp
