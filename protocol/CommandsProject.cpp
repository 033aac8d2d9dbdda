// Project files: "saveProject" starts recording the client's structure commands into a file of
// the user's project directory (the dispatcher writes them), "loadProject" sends such a file
// back line by line, "listProjects" lists the directory with the counts of the sessions of the
// same names. Untrusted input: the decoded project name (refused with a ".." component), the
// user id (one safe path component, so a user never reaches another user's directory) and the
// lines of the project files (sent as data, never used as a format). Failures throw an
// Exception with the reply text; a failed open leaves no recording running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/SafePathComponent.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "spool/Store.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The user's project directory: projectsDir/<user>.
String projectDirectory(const Server& connection) {
    String path(connection.settings()->text("projectsDir").c_str());
    path.append("/").append(safePathComponent(connection.userId.cStr()));
    return path;
}

void closeProjectFile(Server& connection) {
    if (connection.projectFile == nullptr) return;
    std::fclose(connection.projectFile);
    connection.projectFile = nullptr;
}

// The counts of the user's session of that name; all 0 when there is none, when no store
// exists, or when the session's counts cannot be read (the listing goes on).
SessionCounts sessionCountsOf(const Server& connection, const char* name) {
    Store* store = connection.context.store();
    if (store == nullptr) return SessionCounts();
    String owner(connection.isLoggedIn() ? "" : ":");
    owner.append(connection.userId);
    try {
        return store->getSessionInfo(owner.cStr(), name);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return SessionCounts();
    }
}

void requireProjectName(Server& connection) {
    if (connection.argCount != 1) throw new Exception("error in command");
    connection.requireLogin();
    checkClientPath(connection.argument(1));
}

}  // namespace

String projectFilePath(const Server& connection, const char* name) {
    String path(projectDirectory(connection));
    path.append("/").append(name);
    return path;
}

void commandSaveProject(Server& connection) {
    requireProjectName(connection);
    closeProjectFile(connection);
    String path = projectFilePath(connection, connection.argument(1));
    Process::makeParentDirs(path.cStr());
    // A link placed in the project directory must not redirect the recording.
    int fd = ::open(path.cStr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        throw new Exception(temp.append("Cannot open ").append(path));
    }
    connection.projectFile = file;
    theLog().print(3, temp.append("project ").append(path).append(" started"));
    connection.ok("%s", "");
}

void commandLoadProject(Server& connection) {
    requireProjectName(connection);
    closeProjectFile(connection);
    String path = projectFilePath(connection, connection.argument(1));
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.cStr(), "re"));
    if (!file) throw new Exception(temp.append("Cannot open ").append(path));
    Server::ReplyBatch batch(connection);
    char piece[1024];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        piece[std::strcspn(piece, "\n")] = '\0';
        connection.message("HINT", "%s", piece);
    }
    connection.ok("%s", "");
}

void commandListProjects(Server& connection) {
    if (connection.argCount != 0) throw new Exception("error in command");
    String directory = projectDirectory(connection);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.cStr()));
    if (!dir) throw new Exception(temp.append("Cannot open the directory ").append(directory));
    Server::ReplyBatch batch(connection);
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        SessionCounts counts = sessionCountsOf(connection, entry->d_name);
        struct stat info;
        long long modified = 0;
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            modified = static_cast<long long>(info.st_mtime);
        }
        connection.message("HINT", "%s %d %d %d %d", encodeName(entry->d_name).cStr(), counts.files,
                           counts.tracks, static_cast<int>(counts.sizeInKBytes),
                           static_cast<int>(modified));
    }
    connection.ok("%s", "");
}
