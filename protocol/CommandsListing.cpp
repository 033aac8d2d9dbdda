// The commands that look into the server's export tree: "list" (the entries of a directory)
// and "stat" (one entry, with the file count and size of a directory tree), and the playing
// time of the audio files among them. Untrusted input: the decoded path argument, and the names
// and contents of the files in the tree (names are encoded before they are sent; audio headers
// are read with bounds). A path with a ".." component is refused, and a path whose real
// location (after the links in it) lies outside the export tree is treated as missing, so
// neither command ever shows anything outside it: a link inside the tree is listed as what it
// names only when that lies inside the tree too, and the tree walk never follows links. Failures
// throw an Exception with the reply text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "spool/AudioHeaders.h"

namespace {

// The tree walk of "stat" goes this many directory levels deep, the named one included.
constexpr int maxTreeLevels = 10;
// "stat" sends the tree's KB plus this, so the last ten digits always carry the KB.
constexpr long long treeSizeOffset = 1000000000LL;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool endsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Playing time in whole seconds by the audio readers; -1 when the file is not of its kind.
// The path has its links resolved already; a link put in its place since is not followed.
template <typename Reader>
long long audioSeconds(Reader read, const char* path) {
    try {
        return read(path, true).seconds();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return -1;
    }
}

// The real location of path when it lies inside the export tree of settings (or is its top);
// "" otherwise.
std::string resolveInsideExport(const ConfigSnapshot& settings, const char* path) {
    char top[PATH_MAX];
    char target[PATH_MAX];
    if (::realpath(settings.text("exportDir").c_str(), top) == nullptr) return "";
    if (::realpath(path, target) == nullptr) return "";
    std::string root(top);
    std::string found(target);
    if (found == root) return found;
    if (root != "/") root += "/";
    return found.compare(0, root.size(), root) == 0 ? found : "";
}

// Files below the directory dirFd (level 1 is the named one) and their sizes in whole KB.
void walkTree(int dirFd, int level, long long& files, long long& kilobytes) {
    DirPtr dir(::fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info;
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode)) {
            files += 1;
            kilobytes += (static_cast<long long>(info.st_size) + 1023) / 1024;
            continue;
        }
        if (level >= maxTreeLevels) continue;
        int child = ::openat(::dirfd(dir.get()), entry->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walkTree(child, level + 1, files, kilobytes);
    }
}

void requireOneArgument(const Server& connection) {
    if (connection.argCount != 1) throw new Exception("error in command");
}

}  // namespace

void checkClientPath(const char* name) {
    const char* component = name;
    for (;;) {
        const char* end = std::strchr(component, '/');
        size_t length = end ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            throw new Exception("file name contains /../");
        }
        if (end == nullptr) return;
        component = end + 1;
    }
}

String exportPath(const ConfigSnapshot& settings, const char* name) {
    std::string path(settings.text("exportDir"));
    while (*name == '/') name++;
    path.append("/").append(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return String(path.c_str());
}

String audioListingText(const char* path, const char* name) {
    std::string text(name);
    const char* tag = nullptr;
    long long seconds = -1;
    if (endsWith(text, ".mp3") || endsWith(text, ".MP3")) {
        tag = " MP3 ";
        seconds = audioSeconds(readMp3Header, path);
    } else if (endsWith(text, ".ogg") || endsWith(text, ".OGG")) {
        tag = " OGG ";
        seconds = audioSeconds(readOggHeader, path);
    } else if (endsWith(text, ".wav") || endsWith(text, ".WAV")) {
        tag = " WAV ";
        seconds = audioSeconds(readWavHeader, path);
    }
    String result;
    if (tag != nullptr && seconds >= 0) result.append(tag).append(seconds);
    return result;
}

void commandList(Server& connection) {
    requireOneArgument(connection);
    checkClientPath(connection.argument(1));
    ConfigSnapshotPtr settings = connection.settings();
    std::string directory =
        resolveInsideExport(*settings, exportPath(*settings, connection.argument(1)).cStr());
    DirPtr dir(directory.empty() ? nullptr : ::opendir(directory.c_str()));
    if (!dir) throw new Exception("not a directory");
    Server::ReplyBatch batch(connection);
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            // A link is shown as what it names only when that lies inside the tree.
            path = resolveInsideExport(*settings, path.c_str());
            if (!path.empty() && ::stat(path.c_str(), &info) != 0) continue;
        }
        String line(S_ISDIR(info.st_mode) ? "d " : "f ");
        line.append(static_cast<long long>(info.st_size)).append(" ");
        line.append(encodeName(entry->d_name));
        if (!path.empty() && S_ISREG(info.st_mode)) {
            line.append(audioListingText(path.c_str(), entry->d_name));
        }
        connection.message("HINT", "%s", line.cStr());
    }
    connection.ok("%s", "list done");
}

void commandStat(Server& connection) {
    requireOneArgument(connection);
    checkClientPath(connection.argument(1));
    ConfigSnapshotPtr settings = connection.settings();
    std::string path =
        resolveInsideExport(*settings, exportPath(*settings, connection.argument(1)).cStr());
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) throw new Exception("does not exist");
    String line(S_ISDIR(info.st_mode) ? "d " : "f ");
    line.append(static_cast<long long>(info.st_size));
    if (S_ISDIR(info.st_mode)) {
        long long files = 0;
        long long kilobytes = 0;
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) walkTree(fd, 1, files, kilobytes);
        line.append(" treeSizeKB ").append(files).append(kilobytes + treeSizeOffset);
    } else if (S_ISREG(info.st_mode)) {
        std::string name = path.substr(path.rfind('/') + 1);
        line.append(audioListingText(path.c_str(), name.c_str()));
    }
    Server::ReplyBatch batch(connection);
    connection.message("HINT", "%s", line.cStr());
    connection.ok("%s", "");
}
