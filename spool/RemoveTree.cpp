// Recursive removal without following links. Untrusted input: the names found in the tree
// (whatever a client uploaded); they are only joined to the parent path, and "." and ".." are
// skipped. Errors are ignored: what cannot be removed stays.
#include "spool/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The names in directory path, read completely before anything is removed from it.
std::vector<std::string> entriesOf(const char* path) {
    std::vector<std::string> names;
    // O_NOFOLLOW: a directory swapped for a link after the lstat is not entered.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

void removeTree(const char* path, void (*pause)()) {
    if (pause != nullptr) pause();
    struct stat info;
    if (::lstat(path, &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlink(path);
        return;
    }
    std::string base(path);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const std::string& name : entriesOf(path)) {
        std::string child = base == "/" ? "/" + name : base + "/" + name;
        removeTree(child.c_str(), pause);
    }
    ::rmdir(path);
}
