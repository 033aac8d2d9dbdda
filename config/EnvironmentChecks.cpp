// Environment checks of the reload (see EnvironmentChecks.h). Untrusted input: the paths of the
// configuration and the raw device paths writer detection found; a device path reaches the root
// gate as one argument, and the gate checks it again. Failures throw the configuration error's
// Exception; prepareDevice only logs.
#include "config/EnvironmentChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "config/FileAccess.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"

namespace {

// A link to a directory counts, as stat follows links. When stat fails for whatever reason the
// answer is false, so a path that cannot be reached is reported like a missing one.
bool isDirectory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Since this never returns, code after a failed check can rely on the condition having held.
[[noreturn]] void fail(const String& text, const String& help) {
    throw Exception::withHelp(text, help);
}

}  // namespace

// For user "cd" and path "/srv/log" the command box reads "[chown cd /srv/log -R]". It is
// recursive because the permission and owner checks cover the files below the directory too.
String directoryHelp(const char* key, const char* user, const char* path) {
    String help("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">");
    help.append(key)
        .append("</a></li>\n<li>run<br>[chown ")
        .append(user)
        .append(" ")
        .append(path)
        .append(" -R]</li></ul>");
    return help;
}

// Both commands are needed: chown alone would leave mode bits that may still deny the owner
// reading or writing.
String rawDeviceHelp(const char* user, const char* path) {
    String help("Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>");
    help.append("$ chown ")
        .append(user)
        .append(" ")
        .append(path)
        .append("\n$ chmod u+rw ")
        .append(path)
        .append("</pre></td></tr></table>");
    return help;
}

// Nothing is returned or thrown for a device that is missing or stays inaccessible, so a caller
// that needs the device must test it afterwards, as checkRawDevices does.
void Config::prepareDevice(const char* device) {
    if (getActiveBoolean("simulation")) return;
    String path = withoutTrailingSlashes(device);
    struct stat st;
    if (::stat(path.cStr(), &st) != 0) {
        configLog(1, temp.append("FIXME: ").append(path).append(" does not exist"));
        return;
    }
    // The result only decides whether a line is logged; the gate is run either way.
    if (::access(path.cStr(), R_OK | W_OK) != 0)
        configLog(3, temp.append("Owner of ").append(path).append(" changed"));
    Process gate(getActiveValue("rootGatePath").cStr());
    // The gate's arguments are positional: the command, the device path, then the numeric user id.
    // The path is passed through "%s" so that a percent sign in it is not read as a format.
    gate.addArg("%s", "prepareDevice");
    gate.addArg("%s", path.cStr());
    gate.addArg("%d", userId);
    gate.setLogFile(nullptr);
    gate.execute();  // the gate reports into the log; the device check below tells the result
}

void Config::checkIdentity() {
    int effectiveUser = static_cast<int>(geteuid());
    configLog(5, temp.append("Config::reload(): geteuid() = ").append(effectiveUser));
    // Both effective ids must match. With 500 configured for user and group, a process running as
    // user 500 but group 6 fails.
    if (effectiveUser == userId && static_cast<int>(getegid()) == groupId) return;
    MessageText text = temp.append("Cannot set user \"")
                           .append(userName)
                           .append("\" and group \"")
                           .append(groupName)
                           .append("\"");
    MessageText help = temp.append("Restart RIZedezuv as root by [/etc/init.d/RIZedezuv restart]");
    fail(text, help);
}

// The help is a page address here, not HTML text as in the other directory checks: the anchor
// "logDir" gives "/config/directories.html#logDir".
void Config::checkDirectoryExists(const char* key, const char* helpAnchor) {
    String path = withoutTrailingSlashes(getActiveValue(key).cStr());
    if (!isDirectory(path.cStr())) {
        MessageText text = temp.append(key).append(" ").append(path).append(" does not exist");
        MessageText help = temp.append("/config/directories.html#").append(helpAnchor);
        fail(text, help);
    }
    configLog(5, temp.append("Config::reload(): ").append(key).append(" = ").append(path));
}

void Config::checkDirectoryPermissions() {
    // Root is not held back by permission bits, so the tree checks are skipped for user id 0. The
    // write test at the end still runs for it.
    if (userId != 0) {
        for (const char* key : {"logDir", "projectsDir"}) {
            String path = withoutTrailingSlashes(getActiveValue(key).cStr());
            // The 1024 limits how many directory levels are descended; entries deeper than that
            // are not examined. The first directory that fails ends the whole check, so one
            // problem is reported at a time.
            if (canReadWrite(path.cStr(), userId, groupId, 1024) == 0) continue;
            String help = directoryHelp(key, userName, path.cStr());
            fail(temp.append(key)
                     .append(" ")
                     .append(path)
                     .append(" or a file below it is not read and/or writable by the user \"")
                     .append(userName)
                     .append("\""),
                 help);
        }
        String path = withoutTrailingSlashes(getActiveValue("spoolDir").cStr());
        // Ownership is what counts for spoolDir, not mode bits: a file of the user with mode 000
        // passes. Starting at level 0 lets spoolDir itself and its direct entries be links, while
        // deeper links are judged by their own owner.
        if (isOwnedBy(path.cStr(), userId, 0) != 0) {
            String help = directoryHelp("spoolDir", userName, path.cStr());
            fail(temp.append("spoolDir ")
                     .append(path)
                     .append(" or a file below it is not owned by the user \"")
                     .append(userName)
                     .append("\""),
                 help);
        }
    }
    // Permission bits do not tell everything (a read-only mount, a root server): a file is
    // made and removed in each directory the server writes its records into.
    for (const char* key : {"logDir", "projectsDir"}) checkDirectoryWritable(key);
}

void Config::checkDirectoryWritable(const char* key) {
    String path = withoutTrailingSlashes(getActiveValue(key).cStr());
    String probe(path);
    // The process id keeps servers sharing a directory from using the same name; process 4711 uses
    // ".RIZedezuv-write-test-4711".
    probe.append("/.RIZedezuv-write-test-").append(static_cast<int>(getpid()));
    // Without O_EXCL, a file left behind under the same name is reused instead of failing the
    // test. O_NOFOLLOW makes the open fail if the name is a link, so no file elsewhere is
    // truncated.
    int fd = ::open(probe.cStr(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.cStr());
        return;
    }
    // The error text is taken first, because the calls that build the help may change errno.
    String reason(std::strerror(errno));
    String help = directoryHelp(key, userName, path.cStr());
    fail(temp.append(key).append(" ").append(path).append(" cannot be written: ").append(reason),
         help);
}

void Config::checkRawDevices() {
    if (getActiveBoolean("simulation")) return;
    // The second bound keeps the loop inside the writers array even if writerCount is larger.
    for (int i = 0; i < writerCount && i < WriterRecord::maxWriters; i++) {
        String path = withoutTrailingSlashes(writers[i].rawDevice.cStr());
        struct stat st;
        if (::stat(path.cStr(), &st) != 0) {
            String help;
            fail(temp.append("The raw device ").append(path).append(" does not exist!"), help);
        }
        // The order matters: existence is tested first, since prepareDevice would only log a
        // missing device, and access is tested last, because that is how the gate's result is seen
        // here.
        prepareDevice(path.cStr());
        if (::access(path.cStr(), R_OK | W_OK) != 0) {
            String help = rawDeviceHelp(userName, path.cStr());
            fail(temp.append("Cannot read and/or write the raw device ").append(path).append("!"),
                 help);
        }
    }
}
