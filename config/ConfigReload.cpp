// The reload of the configuration (Config::reload): stage A reads the files again, stage B
// checks the identity, the directories, the tools and the writers, and the first problem found
// becomes the configuration error shown on the web pages. Also the preparation of the log
// directory at start. Untrusted input: the configuration files (see ConfigParser.cpp), the
// output of the programs run here (only logged), and the contents of the log directory, which
// belongs to the server's user: a link or hard link planted there is never followed when the
// files are given to that user. Nothing here throws to the caller: failures are logged and
// recorded as the configuration error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "config/ToolPath.h"
#include "config/WriterDetection.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"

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

// A program that prints nothing for this long while the reload logs its output is stopped.
const int silenceSeconds = 60;

// Runs program with the arguments and copies its output into the log; the result is not used.
void runIntoLog(const char* program, std::initializer_list<const char*> arguments) {
    Process process(program);
    for (const char* argument : arguments) process.addArg("%s", argument);
    process.setLogFile(nullptr);
    process.start(nullptr, false);
    process.closeInput();
    while (process.readLine(silenceSeconds)) {
    }
    process.getResult();
}

// Runs one step of stage A: a failure is logged and the reload goes on with the next step, so
// that for example a missing mime.types never keeps the configuration files from being read.
template <typename Step>
void tolerant(Step step) {
    try {
        step();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        configLog(2, e->getMessage());
    } catch (const char* text) {
        configLog(2, text);
    }
}

}  // namespace

void Config::reload() {
    configLog(1, "Config::reload() started");
    forgetNoWriterFound();
    {
        std::lock_guard<std::mutex> guard(errorMutex);
        if (errorLevel >= errorFatal || errorText.indexOf("pending") >= 0) {
            errorText.assign("");
            errorHelp.assign("");
            errorLevel = 0;
            errorShown.store(false);
        }
    }
    reloadEnvironment();
    try {
        reloadChecks();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        configLog(1, temp.append("reload(): ").append(e->text));
        setError(errorFatal, e->text, e->help);
    } catch (const char* text) {
        configLog(1, temp.append("reload(): ").append(text));
        setError(errorFatal, text, "");
    }
    publishSnapshot();  // with what the checks found (identity, versions, writers)
}

void Config::reloadEnvironment() {
    tolerant([] { runIntoLog("/bin/uname", {"-a"}); });
    tolerant([] { runIntoLog("/bin/rpm", {"-q", "quillomat"}); });
    tolerant([this] { runIntoLog(getActiveValue("cdrecordInternalPath").cStr(), {"-version"}); });
    tolerant([this] { runIntoLog(getActiveValue("mkisofsInternalPath").cStr(), {"-version"}); });
    tolerant([this] { readMimeTypes(); });
    tolerant([this] { readFiles(); });
    int count = getItemCount();
    for (int i = 0; i < count; i++) {
        ConfigItem* item = getItem(i);
        // The password item carries what the web editor's password fields were given.
        bool secret = item->getName().equalsIgnoreCase("password");
        std::unique_ptr<String> value(secret ? new String("(not logged)")
                                             : ConfigItem::formatValue(item->getActiveValue()));
        configLog(
            5,
            temp.append("\"").append(item->getName()).append("\" \"").append(*value).append("\""));
    }
}

void Config::reloadChecks() {
    checkIdentity();
    checkDirectoryExists("logDir", "logDir");
    checkDirectoryExists("projectsDir", "projectsDir");
    checkDirectoryExists("spoolDir", "store");

    if (getActiveBoolean("cdrdao")) checkTool("cdrdao", 3);
    checkTool("cdrecord", 3);
    if (getActiveBoolean("DVDSupport")) {
        checkTool("dvd+rw-format", 2);
        checkTool("dvd+rw-mediainfo", 0);
        checkTool("growisofs", 2);
        testGrowisofs();
    }
    checkTool("mkisofs", 1);
    if (getActiveBoolean("simulation")) {
        // mkisofs builds the images in simulation too.
        String internal(toolPath(*this, "mkisofs"));
        if (::access(internal.cStr(), R_OK) != 0) {
            String help("/config/error/mkisofs.html");
            throw Exception::withHelp(
                temp.append("Cannot read the required tool ").append(internal), help);
        }
    }
    bool audio = getActiveBoolean("audioCDSupport");
    if (audio) {
        if (getActiveBoolean("MP3decoding")) checkTool("mpg123", 0);
        if (getActiveBoolean("oggDecoding")) checkTool("ogg123", 0);
        checkTool("sox", 0);
    }
    checkTool("rootGate", toolRoot);
    if (getActiveInt("verify") > 0) checkTool("verify", 6);
    takeFileValues();

    checkFileAccess("accounts", accountsFile.cStr());
    checkFileAccess("config", configFile.cStr());
    checkFileAccess("password", passwordFilePath().cStr());
    checkDirectoryPermissions();

    testMkisofs();
    testCdrecord();
    testCdrecordOptions();
    detectWriters(*this);
    checkRawDevices();

    if (audio) {
        if (getActiveBoolean("MP3decoding")) testMpg123();
        if (getActiveBoolean("oggDecoding")) {
            testOgg123();
            String version = copyVersion(ogg123Version);
            if (version.indexOf("1.0rc") >= 0) {
                String help("/config/error/ogg123.html");
                throw Exception::withHelp(temp.append("ogg123 ").append(version).append(
                                              " does not work with quillomat. Get 1.0!"),
                                          help);
            }
        }
        testSox();
    }

    takeFileValues();
    int count = getItemCount();
    for (int i = 0; i < count; i++) {
        ConfigItem* item = getItem(i);
        item->copyFileToEditor();
        item->setErrorText("");
    }
}

// The checks may have changed file values (cdrecordWantsTAO, gracetime): they take effect.
void Config::takeFileValues() {
    int count = getItemCount();
    for (int i = 0; i < count; i++) getItem(i)->copyFileToActive();
    refreshCachedFields();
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
