// The per-thread copies of small web files. Untrusted input: none (paths of the installation's
// files). A file that changes between the check and the read is read again on the next use.
#include "web/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace {
struct Copy {
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
    std::string text;
};

bool same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool matches(const Copy& copy, const struct stat& st) {
    return copy.inode == st.st_ino && copy.size == st.st_size && same(copy.modified, st.st_mtim) &&
           same(copy.changed, st.st_ctim);
}

// The file system's clock ticks coarsely: two changes within a tick can leave the same times
// and size behind. A file is kept only once its last change is older than a tick could be.
constexpr time_t settleSeconds = 2;

bool keepable(const struct stat& st) {
    time_t lastChange = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
    return S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= FileCache::maxFileBytes &&
           lastChange + settleSeconds <= std::time(nullptr);
}

// Reads the whole open file; its status from fstat into st (zero when unknown).
bool readAll(int fd, std::string& text, struct stat& st) {
    if (::fstat(fd, &st) != 0) st = {};
    if (st.st_mtime && S_ISREG(st.st_mode)) text.reserve(text.size() + st.st_size);
    char block[16384];
    ssize_t n;
    do {
        n = ::read(fd, block, sizeof block);
        if (n > 0) text.append(block, static_cast<size_t>(n));
    } while (n > 0 || (n < 0 && errno == EINTR));
    return n == 0;
}

std::unordered_map<std::string, Copy>& copies() {
    thread_local std::unordered_map<std::string, Copy> kept;
    return kept;
}
}  // namespace

bool FileCache::read(const std::string& path, std::string& text, time_t& modified) {
    auto& kept = copies();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && keepable(st)) {
        auto found = kept.find(path);
        if (found != kept.end() && matches(found->second, st)) {
            text.append(found->second.text);
            modified = st.st_mtime;
            return true;
        }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t start = text.size();
    bool whole = readAll(fd, text, st);
    ::close(fd);
    modified = st.st_mtime;
    if (!whole) return false;
    // Kept only when what was read is the whole file its status describes.
    if (keepable(st) && text.size() - start == static_cast<size_t>(st.st_size)) {
        if (kept.size() >= maxFiles) kept.clear();
        kept[path] = Copy{st.st_ino, st.st_size, st.st_mtim, st.st_ctim, text.substr(start)};
    }
    return true;
}
