// The files the configuration writes from scratch: a new configuration file holding the
// overview of the settings in effect, the greeting file and the waitForCD notice; and the same
// overview as an HTML page. Untrusted input: none beyond setting values, which the HTML form
// escapes. Failures to write throw an Exception with the path.
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Process.h"

namespace {

// Builds the overview in one of its two forms.
class Overview {
public:
    // The 8192 bytes are only a starting capacity that spares early reallocations; a longer
    // overview simply makes the text grow.
    Overview(const Config& config, bool html) : config(config), html(html) { text.reserve(8192); }

    // Titles go in unescaped, so they must be literals fit for both forms. In the file form the
    // title's own leading "#" is what turns it into a comment line; a title without it would stand
    // in the configuration file as an ordinary line.
    void heading(const char* title) {
        if (html)
            text.append("<h2>").append(title).append("</h2>\n");
        else
            text.append("\n").append(title).append("\n\n");
    }

    // The other row methods end up here, so the two output forms differ only in this place and in
    // heading. The file form puts no blanks around "=", the same shape saveItem writes later:
    // portNo with 80 gives "portNo=80", and "portNo = 80<br>" on the page. The value must not be
    // null, because it is appended as a C string.
    void line(const char* name, const char* value) {
        if (html) {
            text.append(escaped(name)).append(" = ").append(escaped(value)).append("<br>\n");
        } else {
            text.append(name).append("=").append(value).append("\n");
        }
    }
    void line(const char* name, int value) { line(name, std::to_string(value).c_str()); }
    // Uses the same words as ConfigItem::formatValue does for Booleans, so rows from plain members
    // and rows from items look alike.
    void flag(const char* name, bool value) { line(name, value ? "on" : "off"); }
    // The item's active value as the file writes it.
    void item(const char* name) {
        // An unknown name throws instead of being skipped, so a misspelt or removed item makes the
        // whole overview fail rather than silently lack a row.
        ConfigItem* entry = config.findItem(name);
        if (!entry) throw new Exception("%s does not exist", name);
        std::unique_ptr<String> value(ConfigItem::formatValue(entry->getActiveValue()));
        line(name, value->cStr());
    }
    // Shows what toolPath yields for the program, not the text of an item, so the key and the name
    // passed to toolPath are given separately.
    void tool(const char* key, const char* toolName) { line(key, toolPath(config, toolName)); }

    std::string text;

private:
    static std::string escaped(const char* value) { return htmlEscaped(value); }

    const Config& config;
    bool html;
};

// The failure text is a prefix that must end in a blank, as the path is appended directly behind
// it.
void writeNew(const char* path, const std::string& contents, const char* failure) {
    if (AtomicFile::replace(path, contents.data(), contents.size(), 0644) != 0)
        throw new Exception(temp.append(failure).append(path));
}

}  // namespace

// Rows come from two sources: item() reads an item's active value, while line() and flag() print
// members of Config. A new setting has to use the source that really holds the value in effect.
// The caller owns the returned String.
String* Config::buildOverview(bool html) const {
    Overview o(*this, html);
    o.heading("# 1. Features");
    o.item("audioCDSupport");
    o.item("cdrdao");
    o.item("copySupport");
    o.flag("imageOnTheFly", imageOnTheFly);
    o.flag("laser", laser);
    o.item("MP3decoding");
    o.item("simulation");
    o.flag("useUTF8", mkisofsWithUTF8);
    o.item("verify");

    o.heading("# 2. Server");
    // The account names go only into the file form; the HTML page leaves them out.
    if (!html) {
        o.line("group", groupName);
        o.line("user", userName);
    }
    o.item("portNo");
    o.line("statusPortNo", statusPortNo);
    o.item("maxOpenConnections");

    o.heading("# 3. Directories");
    o.item("exportDir");
    o.item("logDir");
    o.item("projectsDir");
    o.item("spoolDir");

    o.heading("# 4. Cache");
    o.line("maxMBytesInSpoolDir", maxMBytesInSpoolDir);
    o.line("maxMBytesPerSession", maxMBytesPerSession);
    o.item("maxOpenSessions");
    o.line("reservedMBytes", reservedMBytes);

    o.heading("# 5. CD-ROM(s) and CD-writer(s)");
    o.item("defaultSpeed");
    o.line("maxSpeed", maxSpeed);
    o.item("useBurnFree");

    o.heading("# 6. Programs");
    o.tool("cdrdaoPath", "cdrdao");
    o.tool("cdrecordPath", "cdrecord");
    // With DVDSupport off, the rows of these three programs are missing from both forms.
    if (getActiveBoolean("DVDSupport")) {
        o.tool("dvd+rw-formatPath", "dvd+rw-format");
        o.tool("dvd+rw-mediainfoPath", "dvd+rw-mediainfo");
        o.tool("growisofsPath", "growisofs");
    }
    o.tool("mkisofsPath", "mkisofs");
    o.item("mpg123Path");
    o.item("ogg123Path");
    o.tool("readcdPath", "readcd");
    o.item("soxPath");

    o.heading("# 7. Options");
    o.item("anonymousUse");
    o.item("cdrecordArgs");
    o.item("debug");
    o.item("defaultFilesDir");
    o.item("ejectOnDone");
    o.item("ejectOnReservation");
    // A null eMailOnError is never passed to line(). The row written instead starts with "#", so
    // it sets nothing, but isCommentedLine accepts it ("=" follows the name), which lets a later
    // save put a real eMailOnError setting in its place.
    if (eMailOnError)
        o.line("eMailOnError", eMailOnError);
    else
        o.line("#eMailOnError", "admin@unknown-domain.invalid");
    o.line("logLevel", logLevel);
    o.item("logoURL");
    o.line("maxCopies", maxCopies);
    o.item("mkisofsArgs");
    o.line("organization", organization);
    o.flag("removeSessions", removeSessions);
    o.item("showUsers");
    o.item("waitForCD");
    return new String(o.text.c_str());
}

// Returns a fragment without the html and body tags; configOverviewPage adds those around it. The
// caller owns the result.
String* Config::configOverviewBody() const {
    std::unique_ptr<String> sections(buildOverview(true));
    String* body = new String("<h1># Configuration of RIZedezuv</h1>\n\n");
    body->append(*sections);
    return body;
}

String* Config::configOverviewPage() const {
    std::unique_ptr<String> body(configOverviewBody());
    String* page =
        new String("<html>\n<head><title>Configuration of RIZedezuv</title></head><body>\n\n");
    page->append(*body).append("</body>\n</html>\n");
    return page;
}

// Writes the file form of the overview, so a fresh file spells out the settings in effect,
// including those at their defaults. Unlike writeNew, it also passes the user and group ids for
// the new file.
void Config::createConfigFile() {
    std::unique_ptr<String> sections(buildOverview(false));
    std::string contents = "# Configuration of RIZedezuv\n# See config.html for details\n\n";
    contents += sections->cStr();
    if (AtomicFile::replaceWith(configFile.cStr(), contents.data(), contents.size(), 0644,
                                static_cast<uid_t>(userId), static_cast<gid_t>(groupId)) != 0)
        throw new Exception(temp.append("Cannot create configFile ").append(configFile));
}

// The text names its own path, so whoever reads the greeting learns which file to edit.
void Config::createGreetingFile() {
    std::string contents = "Welcome to RIZedezuv.\n\nThis is the contents of ";
    contents += greetingFile.cStr();
    contents += ".\n";
    writeNew(greetingFile.cStr(), contents, "Cannot create ");
}

void Config::createWaitForCDFile() {
    // Clients see this text: it names the medium the job wants ($medium), never a server path.
    std::string contents =
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
        "Please insert a $medium and wait until it is ejected!\n";
    // The $ names are written literally; nothing is substituted at this point.
    writeNew(waitForCDFile.cStr(), contents, "Cannot create ");
}
