// Reload of the configuration files and the preparation of the log directory at start.
// Untrusted input: the configuration files (see ConfigParser.cpp) and the contents of the log
// directory, which belongs to the server's user: a link or hard link planted there is never
// followed when the files are given to that user. Failures are logged, never thrown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "foundation/Exception.h"

namespace {

// Like mkdir -p; returns whether the directory exists afterwards.
bool makeDirectories(const std::string& path, mode_t mode) {
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), mode);
    }
    if (::mkdir(path.c_str(), mode) == 0) return true;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives a plain file to uid/gid without following a link: running as root, the server must not
// be tricked into giving away a file that a link in its own directory points to.
void giveFileTo(const String& path, uid_t uid, gid_t gid) {
    int fd = ::open(path.cStr(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        if (fchown(fd, uid, gid) != 0)
            configLog(2, temp.append("Cannot change the owner of ").append(path));
    }
    ::close(fd);
}

}  // namespace

void Config::reload() {
    configLog(1, "Config::reload() started");
    {
        std::lock_guard<std::mutex> guard(errorMutex);
        if (errorLevel >= errorFatal || errorText.indexOf("pending") >= 0) {
            errorText.assign("");
            errorHelp.assign("");
            errorLevel = 0;
        }
    }
    try {
        resolveUserAndGroup();
        readFiles();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        configLog(2, e->getMessage());
    }
    int count = getItemCount();
    for (int i = 0; i < count; i++) {
        ConfigItem* item = getItem(i);
        std::unique_ptr<String> value(ConfigItem::formatValue(item->getActiveValue()));
        configLog(
            5,
            temp.append("\"").append(item->getName()).append("\" \"").append(*value).append("\""));
    }
    // The values read are in effect, and the editor starts again from them.
    for (int i = 0; i < count; i++) {
        ConfigItem* item = getItem(i);
        item->copyFileToActive();
        item->copyFileToEditor();
        item->setErrorText("");
    }
    try {
        refreshCachedFields();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        configLog(2, e->getMessage());
    }
}

void Config::prepareLogDir() {
    String dir = withoutTrailingSlashes(getActiveValue("logDir").cStr());
    struct stat st;
    if (::stat(dir.cStr(), &st) != 0) {
        // Only a directory made here is given to the server's user: an existing one (which
        // may be shared, like /var/log) keeps its owner.
        if (makeDirectories(dir.cStr(), 0755)) {
            if (::chown(dir.cStr(), static_cast<uid_t>(userId), static_cast<gid_t>(groupId)) != 0)
                configLog(2, temp.append("Cannot change the owner of ").append(dir));
        } else {
            configLog(1, temp.append("Cannot create logDir ").append(dir));
        }
    }
    chownLogFiles();
}

void Config::chownLogFiles() {
    String dir(getActiveValue("logDir"));
    uid_t uid = static_cast<uid_t>(userId);
    gid_t gid = static_cast<gid_t>(groupId);
    giveFileTo(joinPath(dir.cStr(), "connects"), uid, gid);
    giveFileTo(joinPath(dir.cStr(), "log"), uid, gid);
}
