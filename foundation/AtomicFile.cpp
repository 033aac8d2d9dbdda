// Atomic whole-file replacement: temporary file beside the target, fsync, rename, fsync of the
// directory. Untrusted input: none (paths come from the configuration). Failures are returned as
// errno values; the temporary file is removed on every failure path.
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Exception.h"
#include "foundation/WriteAll.h"

namespace {

// Owns the descriptor and the name of the temporary file until it has been renamed.
class TempFile {
public:
    explicit TempFile(const std::string& target) : name(target) {
        std::string::size_type slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        name = dir + "." + base + ".tmpXXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) name.clear();
    }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int descriptor() const { return fd; }
    const std::string& path() const { return name; }
    // Closes the descriptor; returns 0 or errno.
    int close() {
        int result = ::close(fd);
        fd = -1;
        return result == 0 ? 0 : errno;
    }
    // After a successful rename the name belongs to the target: nothing left to remove.
    void committed() { name.clear(); }

private:
    std::string name;
    int fd = -1;
};

// A symbolic link as target means the file it names: replacing the link itself would cut an
// administrator's link into a copy.
std::string resolveTarget(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (realpath(path, real)) return real;
    }
    return path;
}

void syncDirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int replaceFile(const char* path, const char* data, size_t length, mode_t mode, bool keepMode,
                uid_t uid, gid_t gid) {
    if (!path || !*path) return EINVAL;
    std::string target = resolveTarget(path);
    struct stat st;
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return EISDIR;
    if (exists && keepMode) mode = st.st_mode & 07777;
    if (exists) {
        if (uid == static_cast<uid_t>(-1)) uid = st.st_uid;
        if (gid == static_cast<gid_t>(-1)) gid = st.st_gid;
    }

    TempFile temp(target);
    if (temp.descriptor() < 0) return errno;
    int error = writeAll(temp.descriptor(), data, length);
    if (error) return error;
    // Owner first: fchown may clear set-id bits, which fchmod then restores.
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        // Best effort: an unprivileged process cannot give a file away; it then keeps its own.
        if (fchown(temp.descriptor(), uid, gid) != 0) {
        }
    }
    if (fchmod(temp.descriptor(), mode) != 0) return errno;
    if (fsync(temp.descriptor()) != 0) return errno;
    error = temp.close();
    if (error) return error;
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return errno;
    temp.committed();
    syncDirectoryOf(target);
    return 0;
}

}  // namespace

int AtomicFile::replace(const char* path, const char* data, size_t length, mode_t newMode) {
    return replaceFile(path, data, length, newMode, true, static_cast<uid_t>(-1),
                       static_cast<gid_t>(-1));
}

int AtomicFile::replaceWith(const char* path, const char* data, size_t length, mode_t mode,
                            uid_t uid, gid_t gid) {
    return replaceFile(path, data, length, mode, false, uid, gid);
}

void AtomicFile::replaceOrThrow(const char* path, const char* data, size_t length, mode_t newMode) {
    int error = replace(path, data, length, newMode);
    if (error) throw new Exception("Cannot write %s: %s", path, std::strerror(error));
}
