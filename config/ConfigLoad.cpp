// Start-up of the configuration: the search for the configuration directory and files, the
// table of every item with its built-in default, and the first web editor password.
// Untrusted input: the environment variables CONFIGDIR, RIZedezuvConfig, BINDIR, TOOLSDIR,
// EXPORTDIR, HTTPDIR, LOGDIR, PROJECTSDIR, SPOOLDIR (used as paths) and /proc/version. load
// never throws: a failure is printed and the server runs with what was set so far.
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigPaths.h"
#include "config/Integer.h"
#include "config/SystemUsers.h"
#include "foundation/Exception.h"

namespace {

// An empty variable counts as unset, so CONFIGDIR="" still gives the built-in directory. The
// result points into the process environment and must not be freed.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Follows symbolic links and is true for a directory as well. Every failure of stat counts as
// absent, including a parent directory that cannot be searched.
bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The kernel gives direct access to IDE writers only in the 2.6 series.
bool kernelHasATAPIRaw() {
    FILE* file = std::fopen("/proc/version", "re");
    if (!file) return false;
    char line[256] = "";
    // The prefix is 18 characters long and ends with the dot, so "Linux version 2.6.32" matches
    // while "Linux version 2.60" does not. An empty file leaves the result false.
    bool found =
        std::fgets(line, sizeof line, file) && std::strncmp(line, "Linux version 2.6.", 18) == 0;
    std::fclose(file);
    return found;
}

// The environment variable's directory, else the default, without trailing "/".
String directory(const char* envVar, const char* defaultDir) {
    const char* value = environment(envVar);
    return withoutTrailingSlashes(value ? value : defaultDir);
}

// A password character from "0" to "z", drawn without bias from the kernel's random source.
char randomPasswordCharacter() {
    for (;;) {
        unsigned char byte;
        ssize_t n = getrandom(&byte, 1, 0);
        if (n != 1) {
            // A signal may interrupt the call before a byte arrives; that is no failure, so the
            // draw is repeated.
            if (n < 0 && errno == EINTR) continue;
            throw new Exception("Cannot get random bytes for the password: %s",
                                std::strerror(errno));
        }
        // 225 is 3 * 75, so each of the 75 characters is reached by exactly three byte values: 0,
        // 75 and 150 all give "0", and 74, 149 and 224 all give "z". Bytes 225 to 255 are drawn
        // again, because they would make the first 31 characters more likely.
        if (byte < 225) return static_cast<char>(byte % 75 + 48);
    }
}

}  // namespace

String Config::toolDefaultPath(const char* envVar, const char* defaultDir, const char* tool) {
    String path = joinPath(directory(envVar, defaultDir).cStr(), tool);
    // Only BINDIR tools are searched for elsewhere; a TOOLSDIR path is returned even if nothing is
    // there. With BINDIR=/opt/bin and no /opt/bin/sox, the result is /usr/bin/sox if that exists,
    // then /usr/local/bin/sox, and otherwise still /opt/bin/sox.
    if (std::strcmp(envVar, "BINDIR") != 0 || exists(path.cStr())) return path;
    static const char* const fallbacks[] = {"/usr/bin", "/usr/local/bin"};
    for (const char* dir : fallbacks) {
        String candidate = joinPath(dir, tool);
        if (exists(candidate.cStr())) return candidate;
    }
    return path;
}

// Later sources override earlier ones, and the order matters: RIZedezuvConfig replaces both the
// file and the directory, the command line replaces the file alone. With
// RIZedezuvConfig=/srv/q/main and /tmp/test on the command line, /tmp/test is read but the
// accounts file is /srv/q/accounts.
void Config::locateFiles(const char* commandLineFile) {
    configDir.assign(directory("CONFIGDIR", "/etc/RIZedezuv"));
    configFile.assign(joinPath(configDir.cStr(), "config"));
    if (const char* named = environment("RIZedezuvConfig")) {
        // Trailing slashes go first, so that the last "/" found below separates the directory from
        // the file name.
        configFile.assign(withoutTrailingSlashes(named));
        int slash = configFile.lastIndexOf("/");
        // For "/config" the slash is at index 0 and the part before it is empty, so the root
        // directory has to be named explicitly.
        if (slash <= 0) {
            configDir.assign("/");
        } else {
            std::unique_ptr<String> dir(configFile.substring(0, slash));
            configDir.assign(*dir);
        }
    }
    if (commandLineFile && *commandLineFile) configFile.assign(commandLineFile);
    accountsFile.assign(joinPath(configDir.cStr(), "accounts"));
    greetingFile.assign(joinPath(configDir.cStr(), "greeting"));
    waitForCDFile.assign(joinPath(configDir.cStr(), "waitForCD"));
}

// Gives the plain fields their defaults. Several of them, such as laser, maxCopies and
// organization, have no item in the table and are set directly by handleSpecialKey, so this must
// run before readFiles or it would undo what the files said.
void Config::resetFields() {
    clearError();
    writerHasCD = false;
    writerCount = 0;
    highestWriterNo = 0;
    debug.assign("");
    // Null stands for no address; the parser stores null too when the key has an empty value.
    setText(eMailOnError, nullptr);
    setText(groupName, "tukserve");
    laser = true;
    maxCopies = 10;
    // The parser skips a maxSpeed line, so the configuration file does not change this value.
    maxSpeed = 8;
    mkisofsWithUTF8 = false;
    setText(organization, "unknown");
    removeSessions = false;
    setuid = true;
    statusPortNo = 0;
    supportForm = true;
    setText(userName, "tukserve");
    readingMainFile = true;
    clearItems();
}

// Every item with its built-in default, in name order.
void Config::createItems() {
    auto flag = [this](const char* name, bool value) {
        addItem(new ConfigItem(name, new Boolean(value)));
    };
    auto number = [this](const char* name, int value) {
        addItem(new ConfigItem(name, new Integer(value)));
    };
    auto text = [this](const char* name, const String& value) {
        addItem(new ConfigItem(name, new String(value)));
    };
    auto tool = [this](const char* name, const char* envVar, const char* dir, const char* file) {
        addItem(new ConfigItem(name, new String(toolDefaultPath(envVar, dir, file))));
    };
    // Default directory of the tools looked up through TOOLSDIR, for which toolDefaultPath tries
    // no other place.
    const char* internalDir = "/var/RIZedezuv/bin";

    flag("anonymousUse", true);
    flag("askForProjectInfo", false);
    // The default depends on the running kernel, and is false when /proc/version cannot be read.
    flag("ATAPIRawDeviceSupport", kernelHasATAPIRaw());
    flag("audioCDSupport", true);
    text("binDir", directory("BINDIR", "/usr/bin"));
    flag("burnProof", false);
    flag("cdrdao", false);
    text("cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc");
    tool("cdrdaoInternalPath", "TOOLSDIR", internalDir, "cdrdao");
    tool("cdrdaoPath", "BINDIR", "/usr/bin", "cdrdao");
    tool("cdrdaoSimulationPath", "BINDIR", "/usr/bin", "cdrdao-dummy");
    text("cdrecordArgs", "");
    tool("cdrecordInternalPath", "TOOLSDIR", internalDir, "cdrecord");
    tool("cdrecordPath", "BINDIR", "/usr/bin", "cdrecord");
    tool("cdrecordSimulationPath", "BINDIR", "/usr/bin", "cdrecord-dummy");
    flag("cdrecordWantsTAO", false);
    flag("copySupport", true);
    text("CSSFile", "/default.css");
    text("debug", "");
    // Uses configDir, so locateFiles must have run before the table is built.
    text("defaultFilesDir", joinPath(configDir.cStr(), "default_files"));
    number("defaultSpeed", 8);
    number("defaultSpeedAudio", 4);
    number("defaultSpeedCD-RW", 4);
    text("devices", "auto");
    tool("dvd+rw-formatPath", "BINDIR", "/usr/bin", "dvd+rw-format");
    tool("dvd+rw-formatSimulationPath", "BINDIR", "/usr/bin", "dvd+rw-format-dummy");
    tool("dvd+rw-mediainfoPath", "BINDIR", "/usr/bin", "dvd+rw-mediainfo");
    tool("dvd+rw-mediainfoSimulationPath", "BINDIR", "/usr/bin", "dvd+rw-mediainfo-dummy");
    flag("DVDSupport", true);
    flag("ejectOnDone", true);
    flag("ejectOnReservation", true);
    flag("exportArchive", true);
    text("exportDir", directory("EXPORTDIR", "/var/RIZedezuv/export"));
    flag("exportOnly", false);
    number("feature.calculateMD5", 2);
    number("gracetime", 9);
    tool("growisofsPath", "BINDIR", "/usr/bin", "growisofs");
    tool("growisofsSimulationPath", "BINDIR", "/usr/bin", "growisofs-dummy");
    number("historyLength", 10);
    text("httpDir", directory("HTTPDIR", "/var/RIZedezuv/http"));
    number("idleTimeout", 15 * 60);
    number("idleTimeoutBeforeLogin", 60);
    flag("imageOnTheFly", true);
    flag("importImageSupport", false);
    text("listenAddress", "");
    number("logArchiveDays", 30);
    text("logDir", directory("LOGDIR", "/var/log/RIZedezuv"));
    number("logLevel", 1);
    // This field mirrors the item and must match its default: while the files are being read,
    // logRequests, logSubProcess and logVerbose compare against the field, which
    // refreshCachedFields updates only after the last file. The other fields set in this table are
    // mirrors too, and keep these values if reading fails early.
    logLevel = 1;
    text("logoURL", "http://@SERVER@:@PORT@/penguin.png");
    flag("managedAccounts", false);
    number("maxMBytesInSpoolDir", 4000);
    maxMBytesInSpoolDir = 4000;
    number("maxMBytesPerSession", 800);
    maxMBytesPerSession = 800;
    number("maxConnectionsPerPeer", 32);
    number("maxOpenConnections", 10);
    // A file value of "auto" is read as 3, the same as this default.
    number("maxOpenSessions", 3);
    number("maxSavedLinesKBytes", 1024);
    number("maxSavedLinesPerDay", 100);
    flag("metrics", true);
    text("metricsNetworks", "");
    text("mkisofsArgs", "-disable-deep-relocation");
    tool("mkisofsInternalPath", "TOOLSDIR", internalDir, "mkisofs");
    tool("mkisofsPath", "BINDIR", "/usr/bin", "mkisofs");
    tool("mkisofsSimulationPath", "BINDIR", "/usr/bin", "mkisofs-dummy");
    flag("MP3decoding", false);
    text("mpg123Args", "-q -r 44100 -s --stereo -");
    tool("mpg123Path", "BINDIR", "/usr/bin", "mpg123");
    tool("ogg123Path", "BINDIR", "/usr/bin", "ogg123");
    flag("oggDecoding", false);
    flag("overburnSupport", false);
    text("overburnSupportArgs", "-dao -overburn");
    flag("PAM", false);
    text("password", "");
    number("portNo", 12411);
    text("projectsDir", directory("PROJECTSDIR", "/var/RIZedezuv/projects"));
    text("quillodeskDir", "quillodesk");
    tool("readcdInternalPath", "TOOLSDIR", internalDir, "readcd");
    tool("readcdPath", "BINDIR", "/usr/bin", "readcd");
    tool("readcdSimulationPath", "BINDIR", "/usr/bin", "readcd-dummy");
    number("reservedMBytes", 100);
    reservedMBytes = 100;
    tool("rootGatePath", "BINDIR", "/usr/bin", "VORodevUdir");
    flag("saveImageAs", true);
    flag("showUsers", true);
    flag("simulation", false);
    tool("soxPath", "BINDIR", "/usr/bin", "sox");
    text("spoolDir", directory("SPOOLDIR", "/var/spool/RIZedezuv"));
    flag("SSL", true);
    flag("supportForm", true);
    number("transferLimitMB", 5000);
    flag("tryPatchedCdrecord", false);
    flag("useBurnFree", true);
    flag("useUTF8", false);
    number("verify", 2);
    tool("verifyPath", "BINDIR", "/usr/bin", "DIVadovaz");
    tool("verifySimulationPath", "BINDIR", "/usr/bin", "DIVadovaz-dummy");
    number("waitForCD", 10);
    flag("writeProtection", true);
}

// Unknown names fall back to id 0 and its name, so a fresh installation still starts.
void Config::resolveUserAndGroup() {
    try {
        groupId = SystemUsers::groupId(groupName);
    } catch (Exception* e) {
        // Exceptions are thrown as heap pointers, so the handler owns the object and the guard
        // deletes it.
        std::unique_ptr<Exception> guard(e);
        groupId = 0;
        setText(groupName, SystemUsers::groupName(0).cStr());
    }
    // A separate try, so that an unknown group does not keep the user from being looked up.
    try {
        userId = SystemUsers::userId(userName);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        userId = 0;
        setText(userName, SystemUsers::userName(0).cStr());
    }
}

// The password is shown once, on standard output, to whoever started the server; it is never
// logged.
void Config::createDefaultPassword() {
    // Acts only while the password is still the default one; any other password is left alone.
    if (!getPassword().equals(defaultPassword)) return;
    char password[9];
    for (int i = 0; i < 8; i++) password[i] = randomPasswordCharacter();
    password[8] = '\0';
    // Set before it is printed: if this throws, no password is shown that was never put in place.
    setPassword(password);
    std::printf("The password of the configuration pages is %s (stored in %s)\n", password,
                passwordFilePath().cStr());
    // Output to a pipe or file is buffered, and the line could otherwise appear much later.
    std::fflush(stdout);
}

void Config::load(const char* commandLineFile) {
    try {
        locateFiles(commandLineFile);
        resetFields();
        createItems();
        // Comes before readFiles, because user and group lines in the "-root" file must replace
        // these ids.
        resolveUserAndGroup();
        try {
            // Has its own try so that a failure here, such as a config file that cannot be opened,
            // becomes the configuration error and the password step still runs. Bad single lines
            // do not get this far; readFile records them and goes on.
            readFiles();
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            setError(errorFatal, e->text, e->help);
        }
        createDefaultPassword();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // Printed rather than logged, since configLog drops messages while there is no log yet.
        std::printf("Config::load(): %s\n", e->getMessage());
        std::fflush(stdout);
    }
    // Reached after a failure as well, so a snapshot is published even when readFiles never got to
    // refreshCachedFields, which publishes one itself.
    publishSnapshot();
}
