// Sysfs access of the set-user-id helpers. Untrusted input: the folder entries and attribute
// texts (bounded, only compared or handed back). Runs with the caller's ids except for the write
// of a control file, which borrows the privilege. Failures are returned as "" or errno.
#include "tools/setuid/SysfsFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"

namespace {

bool isNumberedName(const char* name, const char* prefix) {
    size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) != 0 || name[length] == '\0') return false;
    for (const char* p = name + length; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

std::string sysfsWord(const std::string& path) {
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return "";
    char text[16];
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return "";
    text[n] = '\0';
    text[std::strcspn(text, " \n")] = '\0';
    return text;
}

std::vector<std::string> sysfsNumberedEntries(const char* dir, const char* prefix) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir), closedir);
    if (!folder) return names;
    while (struct dirent* entry = readdir(folder.get())) {
        if (isNumberedName(entry->d_name, prefix)) names.push_back(entry->d_name);
    }
    return names;
}

int writeSysfs(const std::string& path, const char* text) {
    auto write = [&] {
        FdGuard fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return errno;
        ssize_t length = static_cast<ssize_t>(std::strlen(text));
        return ::write(fd.get(), text, static_cast<size_t>(length)) == length ? 0 : errno;
    };
    return withPrivilege(write, EPERM);
}
