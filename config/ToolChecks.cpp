// The checks of the external tools (Config::checkTool, checkRunsAsRoot, testCdrecord,
// checkForResMgrPatch, testCdrecordOptions, testGrowisofs, testMkisofs, testMpg123, testOgg123,
// testSox) and the readers of their version lines. Untrusted input: the output of the
// configured programs and the bytes of the cdrecord program file; lines are read with a bounded
// length and scanned with bounded widths. The programs run without a shell, with standard input
// closed, their output copied into the log. Every failure throws an Exception with the message
// and help the administrator sees on the web pages.
#include "config/ToolChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "config/DevicesList.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"

namespace {

// A tool that prints nothing for this long is taken as hanging.
const int toolSilenceSeconds = 60;

// One run of a tool for its version or help text.
class ToolRun {
public:
    ToolRun(const char* program, const char* argument) : process(program) {
        process.addArg("%s", argument);
        process.setLogFile(nullptr);
        process.start(nullptr, false);
        process.closeInput();  // nobody answers a question the tool might ask
    }
    // The next line, or null at the end of the output. A tool that hangs is stopped (when the
    // run ends) and reported by name instead of with the runner's bare "timeout".
    const char* next() {
        try {
            return process.readLine(toolSilenceSeconds);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            throw new Exception(temp.append(process.getProgram())
                                    .append(" printed nothing for ")
                                    .append(toolSilenceSeconds)
                                    .append(" seconds: ")
                                    .append(e->text));
        }
    }
    // Reads the rest of the output and returns the exit status.
    int finish() {
        while (next()) {
        }
        return process.getResult();
    }

private:
    Process process;
};

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

String helpPage(const char* prefix, const char* tool, const char* suffix) {
    String page(prefix);
    page.append(tool).append(suffix);
    return page;
}

[[noreturn]] void fail(const String& text, const char* help) {
    String helpText(help);
    throw Exception::withHelp(text, helpText);
}

// The word at the start of text (after blanks and tabs), up to a blank, tab or one of stops.
std::string firstWord(const char* text, const char* stops = "") {
    text += std::strspn(text, " \t");
    std::string delimiters = std::string(" \t\r\n") + stops;
    return std::string(text, std::strcspn(text, delimiters.c_str()));
}

}  // namespace

// ---- version line readers ------------------------------------------------------------------

bool cdrecordVersionLine(const char* line, String& name, String& version) {
    const char* copyright = std::strstr(line, "Copyright");
    if (!copyright || copyright == line) return false;
    const char* blank = std::strchr(line, ' ');
    std::string nameText, versionText;
    if (blank && blank != line) {
        nameText.assign(line, blank - line);
        const char* rest = blank + 1;
        versionText.assign(rest, std::strcspn(rest, " "));
    }
    name.assign(nameText.c_str());
    version.assign(versionText.c_str());
    return true;
}

bool realVersionLine(const char* line, const char* program, String& shown) {
    size_t length = std::strlen(program);
    if (std::strncmp(line, program, length) != 0 || line[length] != ' ') return false;
    const char* word = line + length + 1;
    if (*word < '0' || *word > '9') return false;
    shown.assign(program);
    shown.append(" ").append(std::string(word, std::strcspn(word, " \t\r\n")).c_str());
    return true;
}

bool growisofsVersionLine(const char* line, String& version) {
    if (std::strncmp(line, "growisofs ", 10) == 0) {
        version.assign(line + 10);
        return true;
    }
    const char* marker = std::strstr(line, "version ");
    if (std::strstr(line, "growisofs by") && marker) {
        version.assign(marker + 8);
        return true;
    }
    return false;
}

bool growisofsVersionFits(const char* version, bool& readable, int& major, int& minor) {
    major = minor = 0;
    readable = std::sscanf(version, "%d.%d", &major, &minor) == 2;
    return readable && (major > 5 || (major == 5 && minor >= 10));
}

bool mkisofsVersionLine(const char* line, String& name, String& version) {
    std::string first = firstWord(line);
    const char* rest = std::strstr(line, first.c_str()) + first.size();
    std::string second = firstWord(rest);
    if (first.empty() || second.empty()) return false;
    name.assign(first.c_str());
    version.assign(second.c_str());
    return true;
}

bool mpg123VersionLine(const char* line, String& version, bool presentForm) {
    char word[1024];
    if (!presentForm) {
        if (std::sscanf(line, "Version %1023s", word) != 1) return false;
        version.assign(word);
        return true;
    }
    const char* start = line + std::strspn(line, " \t");
    if (std::strncmp(start, "version ", 8) != 0) return false;
    std::string found = firstWord(start + 8, ";,");
    if (found.empty()) return false;
    version.assign(found.c_str());
    return true;
}

bool ogg123VersionLine(const char* line, String& version) {
    char name[1024], rest[1024];
    if (std::sscanf(line, "%1023s %1023[^:]", name, rest) != 2) return false;
    version.assign(rest);
    return true;
}

bool soxVersionLine(const char* line, String& version, bool presentForm) {
    char name[1024], word[1024];
    const char* format = presentForm ? "%1023[^:]: SoX v%1023s" : "%1023[^:]: Version %1023s";
    if (std::sscanf(line, format, name, word) != 2) return false;
    version.assign(word);
    return true;
}

// ---- versions ------------------------------------------------------------------------------

String Config::copyVersion(const String& version) const {
    std::lock_guard<std::mutex> guard(versionMutex);
    return String(version);
}

void Config::setVersion(String& version, const char* text) {
    std::lock_guard<std::mutex> guard(versionMutex);
    if (!version.equals(text)) version.assign(text);
    version.cStr();  // readers get the cached C string without writing it
}

// ---- presence and rights -------------------------------------------------------------------

void Config::checkTool(const char* tool, int mode) {
    bool simulated = getActiveBoolean("simulation");
    if (!simulated && (mode & toolInternal)) {
        String key(tool);
        key.append("InternalPath");
        String internal(getActiveValue(key.cStr()));
        std::unique_ptr<FILE, FileCloser> file(std::fopen(internal.cStr(), "re"));
        if (!file) {
            String page = helpPage("/config/error/", tool, ".html");
            fail(temp.append("Cannot read the required tool ").append(internal), page.cStr());
        }
    }
    String path = withoutTrailingSlashes(toolPath(*this, tool));
    struct stat st;
    if (::stat(path.cStr(), &st) != 0) {
        String page = path.indexOf("sox") >= 1 ? helpPage("/config/error/", tool, ".html")
                                               : helpPage("/config/tools.html#", tool, "");
        fail(temp.append("The tool ")
                 .append(tool)
                 .append(" (")
                 .append(path)
                 .append(") does not exist"),
             page.cStr());
    }
    if (!setuid) mode &= ~toolInternal;
    // Root rights reach device nodes (and, for the gate, the PAM password check); writers that
    // are plain files need none, so an installation on simulated drives runs as any user.
    bool rootNeeded =
        !writersArePlainFiles() || (std::strcmp(tool, "rootGate") == 0 && getActiveBoolean("PAM"));
    if (!simulated && rootNeeded && (mode & (toolInternal | toolRoot)))
        checkRunsAsRoot(path.cStr());
    configLog(2, temp.append(tool).append(" = ").append(path));
}

bool Config::writersArePlainFiles() {
    String devices(getActiveValue("devices"));
    if (devices.indexOf("auto") >= 0) return false;
    std::vector<DeviceEntry> entries = parseDevicesList(devices.cStr());
    if (entries.empty()) return false;
    for (const DeviceEntry& entry : entries) {
        struct stat st;
        if (::stat(entry.rawDevice.cStr(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (::access(entry.rawDevice.cStr(), R_OK | W_OK) != 0) return false;
    }
    return true;
}

void Config::checkRunsAsRoot(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) throw new Exception(temp.append("Cannot find ").append(path));
    if (userId == 0) return;
    bool groupMayRun = (st.st_mode & S_IXGRP) && st.st_gid == static_cast<gid_t>(groupId);
    bool othersMayRun = (st.st_mode & S_IXOTH) != 0;
    if (st.st_uid == 0 && (st.st_mode & S_ISUID) && (groupMayRun || othersMayRun)) return;
    MessageText help = temp.append("Try\n<ul>\n<li>run<br>[chown root.")
                           .append(groupName)
                           .append(" ")
                           .append(path)
                           .append("<br>\nchmod 4750 ")
                           .append(path)
                           .append("]</li></ul>");
    throw Exception::withHelp(temp.append("Cannot run ").append(path).append(" as root"), help);
}

// ---- cdrecord ------------------------------------------------------------------------------

void Config::testCdrecord() {
    String name, version, found, real;
    ToolRun run(toolPath(*this, "cdrecord"), "-version");
    while (const char* line = run.next()) {
        if (real.equals("")) realVersionLine(line, "Wodim", real);
        if (!found.equals("")) continue;
        if (!cdrecordVersionLine(line, name, version)) continue;
        found.assign(name);
        found.append(" ").append(version);
        configLog(3, temp.append("cdrecord: ").append(found));
    }
    int result = run.finish();
    // The copyright line of the original names its version; wodim's names where it came from.
    bool numbered = version.length() > 0 && version.charAt(0) >= '0' && version.charAt(0) <= '9';
    if (!numbered && !real.equals(""))
        setVersion(cdrecordVersion, real.cStr());
    else
        setVersion(cdrecordVersion, found.equals("") ? "unknown cdrecord" : found.cStr());
    if (!getActiveBoolean("simulation")) checkForResMgrPatch("cdrecord");
    if (result != 0) throw new Exception("Error running \"cdrecord -version\"");
    bool patched =
        name.indexOf("DVD") >= 0 || name.indexOf("dvd") >= 0 || version.indexOf("dvd") >= 0;
    // A cdrecord patched for DVD writing behaves differently; the administrator must allow it.
    if (patched && !getActiveBoolean("tryPatchedCdrecord"))
        fail(temp.append("no original cdrecord"), "/config/error/noOriginalCdrecord.html");
}

void Config::checkForResMgrPatch(const char* tool) {
    String path(toolPath(*this, tool));
    configLog(3, temp.append("Config::checkForResMgrPatch ").append(path));
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.cStr(), "rbe"));
    if (!file) {
        String page = helpPage("/config/error/", tool, ".html");
        fail(temp.append("Cannot read ").append(tool).append(" (").append(path).append(")"),
             page.cStr());
    }
    static const char marker[] = "resmgr";
    const size_t keep = sizeof marker - 2;  // bytes carried over so a marker across reads counts
    std::string window;
    char piece[65536];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, file.get())) > 0) {
        window.append(piece, got);
        if (window.find(marker) != std::string::npos) {
            fail(temp.append(tool).append(" with resmgr patch"), "/config/error/resmgrPatch.html");
        }
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
}

void Config::testCdrecordOptions() {
    ConfigItem* wantsTAO = findItem("cdrecordWantsTAO");
    ConfigItem* gracetime = findItem("gracetime");
    if (!wantsTAO) throw new Exception("cdrecordWantsTAO does not exist");
    if (!gracetime) throw new Exception("gracetime does not exist");
    wantsTAO->setFileValueText("false");
    ToolRun run(toolPath(*this, "cdrecord"), "-help");
    while (const char* line = run.next()) {
        if (std::strstr(line, "gracetime=#"))
            gracetime->setFileValueText("2");
        else if (std::strstr(line, "-tao"))
            wantsTAO->setFileValueText("true");
    }
    run.finish();  // the status of "-help" differs between versions; it tells nothing
}

// ---- growisofs and mkisofs -----------------------------------------------------------------

void Config::testGrowisofs() {
    static const char* const help = "/config/error/dvd+rw-tools.html";
    const char* program = toolPath(*this, "growisofs");
    ToolRun run(program, "-version");
    const char* line = run.next();
    if (!line) fail(temp.append("Cannot run growisofs (").append(program).append(")"), help);
    String version;
    bool found = growisofsVersionLine(line, version);
    run.finish();
    // A version that this run did not print is never taken: an old one would hide a broken tool.
    if (!found) fail(temp.append("Unexpected output of \"growisofs -version\""), help);
    setVersion(growisofsVersion, version.cStr());
    bool readable;
    int major, minor;
    if (!growisofsVersionFits(version.cStr(), readable, major, minor)) {
        if (!readable) fail(temp.append("Unexpected output of \"growisofs -version\""), help);
        fail(
            temp.append("growisofs ").append(major).append(".").append(minor).append(" is too old"),
            help);
    }
    int comma = version.indexOf(",");
    if (comma >= 1) setVersion(growisofsVersion, std::string(version.cStr(), comma).c_str());
    configLog(3, temp.append("growisofs: ").append(copyVersion(growisofsVersion)));
}

void Config::testMkisofs() {
    ToolRun run(toolPath(*this, "mkisofs"), "-version");
    std::string versionLine;
    bool versionFound = false;
    String real;
    while (const char* line = run.next()) {
        if (real.equals("")) realVersionLine(line, "genisoimage", real);
        if (versionFound) continue;
        versionLine = line;
        // Warnings about that file come first.
        versionFound = !std::strstr(line, ".mkisofsrc");
    }
    int result = run.finish();
    if (versionLine.empty() || contains(versionLine, ".mkisofsrc"))
        throw new Exception("Cannot run mkisofs");
    if (result != 0) throw new Exception("Error running mkisofs -version");
    configLog(3, temp.append("Config::testMkisofs(): ").append(versionLine.c_str()));
    String name, version;
    if (!mkisofsVersionLine(versionLine.c_str(), name, version))
        throw new Exception("Cannot get the version of mkisofs");
    mkisofsWithUTF8 = version.indexOf("UTF-8") >= 0;
    String text(name);
    text.append(" ").append(version);
    setVersion(mkisofsVersion, real.equals("") ? text.cStr() : real.cStr());
}

// ---- audio decoders ------------------------------------------------------------------------

namespace {

// Runs program with argument and returns the version its lines carry: the older form where
// one is found, otherwise the present one. Throws cannotRun + " (" + program + ")" with help
// when the program prints nothing at all.
template <typename Reader>
bool audioToolVersion(const char* tool, const char* program, const char* argument, Reader read,
                      String& version) {
    ToolRun run(program, argument);
    bool anyLine = false, oldFound = false, presentFound = false;
    String oldVersion, presentVersion, candidate;
    while (const char* line = run.next()) {
        anyLine = true;
        if (read(line, candidate, false)) {
            oldVersion.assign(candidate);
            oldFound = true;
        } else if (!presentFound && read(line, candidate, true)) {
            presentVersion.assign(candidate);
            presentFound = true;
        }
    }
    run.finish();
    if (!anyLine) {
        String page = helpPage("/config/error/", tool, ".html");
        fail(temp.append("Cannot run ").append(tool).append(" (").append(program).append(")"),
             page.cStr());
    }
    if (!oldFound && !presentFound) return false;
    version.assign(oldFound ? oldVersion : presentVersion);
    configLog(3, temp.append(tool).append(": ").append(version));
    return true;
}

}  // namespace

void Config::testMpg123() {
    String program(getActiveValue("mpg123Path"));
    String version;
    if (audioToolVersion("mpg123", program.cStr(), "--longhelp", mpg123VersionLine, version))
        setVersion(mpg123Version, version.cStr());
}

void Config::testOgg123() {
    String program(getActiveValue("ogg123Path"));
    String version;
    auto read = [](const char* line, String& found, bool presentForm) {
        return !presentForm && ogg123VersionLine(line, found);
    };
    if (audioToolVersion("ogg123", program.cStr(), "--version", read, version))
        setVersion(ogg123Version, version.cStr());
}

void Config::testSox() {
    String program(getActiveValue("soxPath"));
    String version;
    if (audioToolVersion("sox", program.cStr(), "-h", soxVersionLine, version))
        setVersion(soxVersion, version.cStr());
}
