// Recursive permission and owner checks (canReadWrite, isOwnedBy) and the check of the
// configuration files' access (Config::checkFileAccess). Untrusted input: the directory trees
// below the server's directories, which its own user can fill with anything (links, deep trees,
// special files): nothing is opened but directories, the depth is bounded by the caller, and a
// link below the first level is not followed by the owner check. Failures are results, not
// exceptions, except for checkFileAccess, which throws the configuration error.
#include "config/FileAccess.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "config/Config.h"
#include "foundation/Exception.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const {
        if (dir) closedir(dir);
    }
};

bool isDotEntry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls check(childPath) for each entry of the directory; false as soon as one fails or the
// directory cannot be read.
template <typename Check>
bool allEntries(const char* dirPath, Check check) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(dirPath));
    if (!dir) return false;
    std::string base(dirPath);
    if (base.empty() || base.back() != '/') base += '/';
    while (struct dirent* entry = readdir(dir.get())) {
        if (isDotEntry(entry->d_name)) continue;
        if (!check((base + entry->d_name).c_str())) return false;
    }
    return true;
}

// The read and write bits of the permission class that applies to uid/gid.
bool classMayReadWrite(const struct stat& st, int uid, int gid) {
    if (st.st_uid == static_cast<uid_t>(uid))
        return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    if (st.st_gid == static_cast<gid_t>(gid))
        return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

// Directories already examined in one check: a link loop or a directory reached twice through
// links is examined once, so a planted loop cannot make the check run for ever.
using Visited = std::set<std::pair<dev_t, ino_t>>;

bool firstVisit(Visited& visited, const struct stat& st) {
    return visited.insert(std::make_pair(st.st_dev, st.st_ino)).second;
}

int readWriteBelow(const char* path, int uid, int gid, int depth, Visited& visited) {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    if (!classMayReadWrite(st, uid, gid)) return -1;
    if (S_ISDIR(st.st_mode) && depth >= 1 && firstVisit(visited, st)) {
        bool ok = allEntries(path, [&](const char* child) {
            return readWriteBelow(child, uid, gid, depth - 1, visited) == 0;
        });
        if (!ok) return -1;
    }
    return 0;
}

int ownedBelow(const char* path, int uid, int level, Visited& visited) {
    struct stat st;
    int failed = level <= 1 ? ::stat(path, &st) : ::lstat(path, &st);
    if (failed != 0 || st.st_uid != static_cast<uid_t>(uid)) return -1;
    if (S_ISDIR(st.st_mode) && firstVisit(visited, st)) {
        bool ok = allEntries(path, [&](const char* child) {
            return ownedBelow(child, uid, level + 1, visited) == 0;
        });
        if (!ok) return -1;
    }
    return 0;
}

}  // namespace

int canReadWrite(const char* path, int uid, int gid, int depth) {
    Visited visited;
    return readWriteBelow(path, uid, gid, depth, visited);
}

int isOwnedBy(const char* path, int uid, int level) {
    Visited visited;
    return ownedBelow(path, uid, level, visited);
}

void Config::checkFileAccess(const char* kind, const char* path) {
    if (userId == 0) return;
    if (canReadWrite(path, userId, groupId, 1024) == 0) return;
    MessageText text = temp.append("The user \"")
                           .append(userName)
                           .append("\" cannot read and/or write the ")
                           .append(kind)
                           .append(" \"")
                           .append(path)
                           .append("\"");
    MessageText help = temp.append("Try\n<ul>\n<li>run<br>[chown ")
                           .append(userName)
                           .append(" ")
                           .append(path)
                           .append("]</li></ul>");
    throw Exception::withHelp(text, help);
}
