// Fills the page templates. Untrusted input: the request's host, URI and languages, the client
// address, and the query or body of web-start requests; all of them are escaped before they go
// into a page or a web-start file. Pages and side files are the installation's files. A page
// that cannot be read throws "Cannot open " + path; a side file that is missing is left out;
// a mark whose value cannot be found stays in the page.
#include "web/Templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/Config.h"
#include "config/WriterDetection.h"
#include "config/WriterTable.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Log.h"
#include "foundation/PathJoin.h"
#include "foundation/ProductName.h"
#include "foundation/StringBuffer.h"
#include "protocol/Server.h"
#include "web/AcceptLanguage.h"
#include "web/FileCache.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Translate.h"

namespace {
using Page = std::string;

// ---- small helpers -------------------------------------------------------------------------

std::string bytesOf(const String& text) {
    return std::string(text.cStr(), text.length());
}

String stringOf(const std::string& bytes) {
    StringBuffer* buffer = new StringBuffer(static_cast<int>(bytes.size()), 16);
    buffer->insert(0, bytes.data(), 0, static_cast<int>(bytes.size()));
    return String(buffer);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

time_t modificationTime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

bool endsWith(const std::string& text, const char* end) {
    size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

bool contains(const Page& page, const char* text) {
    return page.find(text) != Page::npos;
}

// The room a thread builds a page's next form in. A page is larger than the allocator keeps
// per thread, so each new one would be taken from (and given back to) an arena that the
// connection threads share, under its lock; the room keeps the last replaced page's memory.
Page& pageRoom() {
    thread_local Page room;
    return room;
}

// A room that has grown beyond this is given back after its page was replaced.
constexpr size_t maxKeptRoom = 256 * 1024;

// Replaces every occurrence of from, left to right; the inserted text is not searched again.
void replaceAll(Page& page, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t at = page.find(from);
    if (at == Page::npos) return;
    Page& out = pageRoom();
    out.clear();
    out.reserve(page.size() + (to.size() > from.size() ? 4 * to.size() : 0));
    size_t done = 0;
    for (; at != Page::npos; at = page.find(from, done)) {
        out.append(page, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(page, done, Page::npos);
    page.swap(out);
    if (out.capacity() > maxKeptRoom) Page().swap(out);
}

// dir with exactly one trailing '/'.
std::string withSlash(const std::string& dir) {
    std::string path = dir;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/";
}

std::string twoDigits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// The value of an item in its text form ("true"/"false", decimal, or the text).
std::string valueText(const Object* value) {
    std::unique_ptr<String> text(value->toString());
    return bytesOf(*text);
}

// ---- generated contents --------------------------------------------------------------------

// Tables, listings and log excerpts carry texts from clients and drives (user and session names,
// inquiry texts, logged lines). They enter the page as numbered tokens and take their places
// only after the variables and configuration values are filled, so that a client text such as
// "@CONFIGDIR@/" is shown as it is and never expanded into the server's own values.
class GeneratedParts {
public:
    // Replaces mark by the token of text when the page contains it.
    void put(Page& page, const char* mark, std::string text) {
        if (!contains(page, mark)) return;
        replaceAll(page, mark, token(parts.size()));
        parts.push_back(std::move(text));
    }

    // Puts every part in place of its tokens in one pass; inserted text is not searched again.
    void insertInto(Page& page) const {
        if (parts.empty()) return;
        Page out;
        size_t total = page.size();
        for (const std::string& part : parts) total += part.size();
        out.reserve(total);
        size_t done = 0;
        for (size_t at = page.find(tokenStart); at != Page::npos;
             at = page.find(tokenStart, done)) {
            size_t digits = at + std::strlen(tokenStart);
            size_t end = page.find(tokenEnd, digits);
            size_t index = partIndex(page, digits, end);
            out.append(page, done, at - done);
            if (index < parts.size()) {
                out.append(parts[index]);
                done = end + 1;
            } else {
                out.append(tokenStart);
                done = digits;
            }
        }
        out.append(page, done, Page::npos);
        page.swap(out);
    }

private:
    static constexpr const char* tokenStart =
        "\x1B"
        "generated";
    static constexpr char tokenEnd = '\x1B';

    static std::string token(size_t n) { return tokenStart + std::to_string(n) + tokenEnd; }

    // The number between digits and end, or npos when that is not a plain decimal number.
    static size_t partIndex(const Page& page, size_t digits, size_t end) {
        if (end == Page::npos || end == digits || end - digits > 9) return Page::npos;
        size_t n = 0;
        for (size_t i = digits; i < end; i++) {
            if (page[i] < '0' || page[i] > '9') return Page::npos;
            n = n * 10 + static_cast<size_t>(page[i] - '0');
        }
        return n;
    }

    std::vector<std::string> parts;
};

// ---- the status page counter and the status service's contents -----------------------------

std::atomic<int> statusPages{0};
// Set at start-up (and by tests), read by every page: the readers take the current one without
// a lock. Replaced ones are kept, since a page may still be reading one.
std::mutex sourceLock;
std::atomic<const StatusPageSource*> statusSource{nullptr};

StatusPageSource currentSource() {
    const StatusPageSource* source = statusSource.load(std::memory_order_acquire);
    return source ? *source : StatusPageSource();
}

// Runs one content builder for the page being rendered; a failure leaves the placeholder.
void fillFrom(const PageContext& context, Page& page, GeneratedParts& parts, const char* mark,
              StatusPageSource::Builder builder) {
    if (!builder || !contains(page, mark)) return;
    try {
        parts.put(page, mark, bytesOf(builder(context)));
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        context.server.log().print(
            3, temp.append("Templates: ").append(mark).append(": ").append(e->text));
    }
}

// ---- start arguments -----------------------------------------------------------------------

struct StartArguments {
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;  // "<argument>...</argument>\n\t\t" elements, or empty
    std::string peer;     // the address that stored them
    time_t storedAt = 0;  // when they were stored (Clock)
};

StartArguments& startArguments() {
    static StartArguments* store = new StartArguments;  // never destroyed: threads may use it
    return *store;
}

std::string argumentElement(const std::string& text) {
    return "<argument>" + Templates::escape(text.data(), static_cast<int>(text.size())) +
           "</argument>\n\t\t";
}

// ---- loading side files --------------------------------------------------------------------

// The page file for the accepted languages (Templates::loadPage) as bytes; path becomes the
// master file when a missing English variant was asked for. False when it cannot be read, with
// the path of the file that was tried in file.
bool loadPageBytes(AcceptLanguage& languages, std::string& path, std::string& text,
                   std::string& file);

// A side file of the base directory, or "" when it is missing.
std::string sideFile(AcceptLanguage& languages, const std::string& path) {
    std::string name = path;
    std::string text;
    std::string file;
    if (!loadPageBytes(languages, name, text, file)) return "";
    return text;
}

// ---- configuration pages -------------------------------------------------------------------

void fillConfigurationValues(Page& page, const Config& config, Log& log) {
    size_t from = 0;
    for (;;) {
        size_t first = page.find('@', from);
        if (first == Page::npos) return;
        size_t second = page.find('@', first + 1);
        if (second == Page::npos) return;
        if (second - first >= 24) {
            from = second + 1;
            continue;
        }
        std::string name = page.substr(first + 1, second - first - 1);
        ConfigItem* item = config.findItem(name.c_str());
        if (!item) {
            log.debug(
                "HTTPServer::serve",
                temp.append("replace error: ").append(name.c_str()).append(" does not exist"));
            from = second + 1;
            continue;
        }
        // The editor's value: what the file holds (a change saved while the reload waits for
        // the last client included), or what a rejected form had typed. A form that showed the
        // values in effect would write them back over a change still waiting to take effect.
        std::string value = Templates::escape(stringOf(valueText(item->getEditorValue())));
        std::string mark = "@" + name + "@";
        Page before = page.substr(0, first);
        Page after = page.substr(first);
        replaceAll(before, mark, value);
        replaceAll(after, mark, value);
        page = before + after;
        from = before.size() + value.size();
    }
}

std::string selectWidget(const Config& config, const std::string& name) {
    ConfigItem* item = config.findItem(name.c_str());
    if (!item) throw new Exception(temp.append(name.c_str()).append(" does not exist"));
    std::string selected = valueText(item->getEditorValue());
    static const char* const labels[4] = {
        "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
        "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
    std::string html = "<select name=\"" + name + "\" size=\"1\">\n";
    for (int n = 0; n < 4; n++) {
        std::string number = std::to_string(n);
        html += "\t<option ";
        if (selected == number) html += "selected ";
        html += "value=\"" + number + "\">" + labels[n] + "</option>\n";
    }
    return html + "</select>";
}

std::string checkboxWidget(const std::string& name, bool on) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
           "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
           (on ? " checked=\"checked\"" : "") + "> " + name;
}

// The replacement of an editor comment, or false when the comment stays.
bool editorWidget(const Config& config, Log& log, const std::string& name, std::string& html) {
    try {
        if (name.compare(0, 6, "SELECT") == 0) {
            html = selectWidget(config, name.substr(6));
            return true;
        }
        ConfigItem* item = config.findItem(name.c_str());
        if (!item) {
            if (!endsWith(name, "Error")) return false;
            ConfigItem* owner = config.findItem(name.substr(0, name.size() - 5).c_str());
            if (!owner) return false;
            html = bytesOf(owner->getErrorText());
            return true;
        }
        html = checkboxWidget(name, config.getEditorBoolean(name.c_str()));
        return true;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        log.debug("HTTPServer::serve",
                  temp.append("widget ").append(name.c_str()).append(": ").append(e->text));
        return false;
    }
}

void fillEditorWidgets(Page& page, const Config& config, Log& log) {
    size_t from = 0;
    for (;;) {
        size_t start = page.find("<!-- ", from);
        if (start == Page::npos) return;
        size_t end = page.find("-->", start + 5);
        if (end == Page::npos) return;
        if (end - start >= 46) {
            from = end + 3;
            continue;
        }
        std::string name = page.substr(start + 5, end - start - 5);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string html;
        if (editorWidget(config, log, name, html)) {
            page.replace(start, end + 3 - start, html);
            from = start + html.size();
        } else {
            from = end + 3;
        }
    }
}

// "[" and "]" of the configuration error's help mark a block of commands.
std::string firstErrorHelp(const String& help) {
    std::string text = bytesOf(help);
    replaceAll(text, "[", "\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n");
    replaceAll(text, "]", "\n</pre></td></tr></table>\n");
    return text;
}

void fillConfigurationMarks(const PageContext& context, Page& page, GeneratedParts& parts,
                            AcceptLanguage& languages, const std::string& base, bool showLog) {
    const Config& config = context.server.config();
    String help = config.getErrorHelp();
    if (help.length() > 0) replaceAll(page, "<!-- firstErrorHelp -->", firstErrorHelp(help));
    std::string menu = sideFile(languages, paths::join(base, "config/menu"));
    if (!menu.empty()) replaceAll(page, "<!-- menu -->", menu);
    if (showLog && contains(page, "<!-- log -->")) {
        std::unique_ptr<String> excerpt(context.server.log().takeSupportText());
        parts.put(page, "<!-- log -->", Templates::escape(*excerpt));
    }
    std::string writeBox = sideFile(languages, paths::join(base, "config/writeBox"));
    if (!writeBox.empty()) replaceAll(page, "<!-- writeBox -->", writeBox);
    if (contains(page, "<!-- writers -->")) {
        try {
            parts.put(page, "<!-- writers -->", bytesOf(writerTable(config)));
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            context.server.log().print(3, temp.append("Templates: writers: ").append(e->text));
        }
    }
    // The names of the identity the server runs as; before it is known the marks stay.
    const ConfigSnapshot& settings = *context.settings;
    if (!settings.groupName.empty()) replaceAll(page, "@GROUP@", settings.groupName);
    if (!settings.userName.empty()) replaceAll(page, "@USER@", settings.userName);
    fillConfigurationValues(page, config, context.server.log());
    fillEditorWidgets(page, config, context.server.log());
}

// ---- page-specific contents ----------------------------------------------------------------

void fillPageContents(const PageContext& context, Page& page, GeneratedParts& parts,
                      const String& uri) {
    Config& config = context.server.config();
    StatusPageSource source = currentSource();
    if (uri.equals("/about.html") && source.aboutPage) {
        try {
            page = bytesOf(source.aboutPage(context));
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            throw new Exception(temp.append("about page: ").append(e->text));
        }
    }
    // A failed configuration is retried when these pages are shown, except that no writer was
    // found: that stays the answer until the next reload (the search takes seconds).
    if ((uri.equals("/index.html") || uri.equals("/status.html")) &&
        config.getErrorLevel() >= Config::errorFatal && !noWriterFound()) {
        // While a configuration form is being submitted its own reload follows; this one would
        // read the file in the middle of the submit.
        std::unique_lock<std::mutex> editor(configEditorLock(), std::try_to_lock);
        if (editor.owns_lock()) Server::reloadIfIdle();
    }
    if (uri.equals("/status.html")) {
        int number = ++statusPages;
        replaceAll(page, "@STATUSNO@", std::to_string(number));
        fillFrom(context, page, parts, "<!-- connects -->", source.connectionsTable);
        fillFrom(context, page, parts, "<!-- sessions -->", source.historyTable);
        fillFrom(context, page, parts, "<!-- statistics -->", source.statisticsTable);
        fillFrom(context, page, parts, "<!-- store -->", source.storeTable);
        fillFrom(context, page, parts, "<!-- writers -->", source.writersTable);
        fillFrom(context, page, parts, "<!-- progress -->", source.progressTable);
        fillFrom(context, page, parts, "<!-- queues -->", source.queuesTable);
    }
    if (uri.equals("/config.html") && contains(page, "<!-- config -->")) {
        // A page with a body of its own takes only the overview's contents: a second document
        // inside it would get a second header and footer.
        bool ownBody = contains(page, "<body");
        std::unique_ptr<String> overview(ownBody ? config.configOverviewBody()
                                                 : config.configOverviewPage());
        replaceAll(page, "<!-- config -->", bytesOf(*overview));
    }
}

// ---- head, header and footer ---------------------------------------------------------------

void fillHead(Page& page, AcceptLanguage& languages, const std::string& base, int interval) {
    if (!contains(page, "<head>")) return;
    std::string head = sideFile(languages, paths::join(base, "head"));
    if (!head.empty()) replaceAll(page, "<head>", head);
    if (interval >= 1) {
        std::string n = std::to_string(interval);
        replaceAll(page, "<head>",
                   "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                       "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
    }
}

void fillHeaderAndFooter(const Config& config, Page& page, AcceptLanguage& languages,
                         const std::string& base, const String& uri, const char* masterPath,
                         bool current) {
    if (contains(page, "<body>")) {
        std::string header = sideFile(languages, paths::join(base, "header"));
        if (!header.empty()) {
            if (config.hasErrorText()) header += Templates::errorBox(config, uri);
            if (!current) header += bytesOf(Translate::outdatedNotice(masterPath)) + "<br>\n";
            replaceAll(page, "<body>", header);
        }
        std::string footer = sideFile(languages, paths::join(base, "footer"));
        if (!footer.empty()) replaceAll(page, "</body>", footer);
    } else if (!current) {
        size_t body = page.find("<body");
        size_t close = body == Page::npos ? Page::npos : page.find('>', body);
        if (close != Page::npos)
            page.insert(close + 1, bytesOf(Translate::outdatedNotice(masterPath)));
    }
}

// ---- variables -----------------------------------------------------------------------------

std::string localeList(const AcceptLanguage& languages) {
    std::string list;
    for (int i = 0; i < languages.getCount(); i++) {
        if (i > 0) list += ", ";
        list += languages.suffix(i).cStr();
    }
    return list;
}

void fillVariables(const ConfigSnapshot& settings, Page& page, HTTPRequest& request,
                   const String& server) {
    const std::string& httpDir = settings.text("httpDir");
    replaceAll(page, "@AUTHOR@", Templates::author);
    replaceAll(page, "@AUTHORHOME@", Templates::authorHome);
    if (contains(page, "@CONFIGDIR@"))
        replaceAll(page, "@CONFIGDIR@/", withSlash(settings.configDir));
    if (contains(page, "@HTTPDIR@")) replaceAll(page, "@HTTPDIR@/", withSlash(httpDir));
    const std::string& logo = settings.text("logoURL");
    if (!logo.empty())
        replaceAll(page, "<!-- logo -->",
                   "<img align=\"right\" src=\"" + logo + "\" alt=\"Logo\">");
    if (contains(page, "@LANGUAGE@")) {
        replaceAll(page, "@LANGUAGE@",
                   bytesOf(Templates::chooseLanguage(request.languages, httpDir)));
        replaceAll(page, "@COUNTRY@", bytesOf(request.languages.country));
    }
    replaceAll(page, "@LOCALES@", localeList(request.languages));
    // A request without a Host header still gets links that lead back here.
    const String& host = request.host.length() > 0 ? request.host : server;
    if (host.length() > 0) replaceAll(page, "@SERVER@", Templates::escape(host));
    replaceAll(page, "@PORT@", std::to_string(settings.number("portNo")));
    replaceAll(page, "@PRODUCT@", product::name);
    replaceAll(page, "@PROJECTHOME@", Templates::projectHome);
    replaceAll(page, "@StringBufferExisting@", std::to_string(StringBuffer::existingCount()));
    replaceAll(page, "@StringBufferNo@", std::to_string(StringBuffer::createdCount()));
    replaceAll(page, "@VERSION@", product::version);
}

void fillDates(Page& page) {
    bool date = contains(page, "<dd/>");
    bool time = contains(page, "<time/>");
    if (!date && !time) return;
    time_t now = Clock::now();
    struct tm t;
    localtime_r(&now, &t);
    if (date) {
        replaceAll(page, "<yyyy/>", std::to_string(t.tm_year + 1900));
        replaceAll(page, "<mm/>", twoDigits(t.tm_mon + 1));
        replaceAll(page, "<dd/>", twoDigits(t.tm_mday));
    }
    if (time)
        replaceAll(page, "<time/>",
                   twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec));
}
}  // namespace

// ---- loading -------------------------------------------------------------------------------

namespace {
bool loadPageBytes(AcceptLanguage& languages, std::string& asked, std::string& text,
                   std::string& file) {
    size_t nameStart = asked.rfind('/');
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    size_t dot = asked.rfind('.');
    size_t e = (dot == std::string::npos || dot < nameStart) ? asked.size() : dot;

    file.clear();
    if (e > 2 && e - 3 >= nameStart && asked[e - 3] == '_') {
        // The path names a variant already; a missing English one is the master file.
        if (!exists(asked) && asked.compare(e - 3, 4, "_en.") == 0) asked.erase(e - 3, 3);
        file = asked;
    } else {
        for (int i = 0; i < languages.getCount() && file.empty(); i++) {
            std::string suffix = languages.suffix(i).cStr();
            std::string variant = asked.substr(0, e) + "_" + suffix + asked.substr(e);
            if (exists(variant))
                file = variant;
            else if (suffix == "en" && exists(asked))
                file = asked;
        }
        if (file.empty()) file = asked;
    }

    time_t modified = 0;
    if (!FileCache::read(file, text, modified)) return false;
    languages.pageModified = modified;
    return true;
}
}  // namespace

String Templates::loadPage(AcceptLanguage& languages, String& path) {
    std::string asked = bytesOf(path);
    std::string text;
    std::string file;
    bool loaded = loadPageBytes(languages, asked, text, file);
    if (asked.size() != static_cast<size_t>(path.length())) path = stringOf(asked);
    if (!loaded) throw new Exception(temp.append("Cannot open ").append(file.c_str()));
    return stringOf(text);
}

String Templates::chooseLanguage(AcceptLanguage& languages, const std::string& httpDir) {
    if (languages.language.length() > 0) return languages.language;
    for (int i = 0; i < languages.getCount(); i++) {
        std::string name =
            std::string("quillodesk/i18n/Messages_") + languages.suffix(i).cStr() + ".properties";
        if (!exists(paths::join(httpDir, name.c_str()))) continue;
        const AcceptLanguage::Entry& entry = languages.getEntry(i);
        languages.language = entry.language;
        languages.country = entry.hasCountry() ? entry.country : "";
        break;
    }
    return languages.language;
}

// ---- rendering -----------------------------------------------------------------------------

void Templates::renderPage(const PageContext& context, HTTPRequest& request, HTTPResponse& response,
                           const String& baseDir, String& path, const RenderOptions& options) {
    const ConfigSnapshot& settings = *context.settings;
    const Config& config = context.server.config();
    std::string master = bytesOf(path);
    std::string base = bytesOf(baseDir);
    AcceptLanguage& languages = request.languages;
    std::string pagePath = master;
    Page page;
    std::string file;
    bool loaded = loadPageBytes(languages, pagePath, page, file);
    if (pagePath.size() != master.size()) path = stringOf(pagePath);
    if (!loaded) throw new Exception(temp.append("Cannot open ").append(file.c_str()));
    // A variant is current unless the master file changed after it; the master file itself is.
    bool current = file == master || languages.pageModified >= modificationTime(master);
    const String& uri = request.uri;

    GeneratedParts parts;
    fillPageContents(context, page, parts, uri);
    if (uri.startsWith("/config/") || options.configurationPage)
        fillConfigurationMarks(context, page, parts, languages, base, options.showLog);
    if (contains(page, "<!-- directory -->")) {
        std::string pageFile = bytesOf(path);
        size_t slash = pageFile.rfind('/');
        std::string directory = slash == std::string::npos ? "." : pageFile.substr(0, slash + 1);
        parts.put(page, "<!-- directory -->", directoryListing(directory.c_str(), uri));
    }
    fillHead(page, languages, base, options.refreshInterval);
    replaceAll(page, "href=\"/default.css\"", "href=\"" + settings.text("CSSFile") + "\"");
    fillHeaderAndFooter(config, page, languages, base, uri, master.c_str(), current);
    fillVariables(settings, page, request, options.server);
    parts.insertInto(page);
    if (contains(page, "<i18n>")) Translate::translate(languages, page, settings.text("httpDir"));
    fillDates(page);
    if (contains(page, "utf-8")) replaceAll(page, "\xF6", "\xC3\xB6");
    bool webStart = endsWith(master, ".jnlp");
    if (webStart) insertStartArguments(page, options.peer);
    response.setBody(std::move(page), webStart ? "application/x-java-jnlp-file" : "text/html");
}

std::string Templates::errorBox(const Config& config, const String& uri) {
    int level = config.getErrorLevel();
    std::string help = bytesOf(config.getErrorHelp());
    std::string target = (help.compare(0, 1, "/") == 0 || help.compare(0, 7, "http://") == 0)
                             ? help
                             : "/config/error/help.html";
    std::string solve;
    std::string targetPage = target.substr(0, target.find('#'));
    if (!uri.startsWith("/config/error") && !uri.equals(targetPage.c_str()))
        solve =
            "&nbsp;&nbsp;<a href=\"" + escape(stringOf(target)) + "\"><i18n>Solve</i18n>...</a>";
    bool error = level >= Config::errorFatal;
    return std::string("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
           " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " +
           (error ? "Error" : "Warning") + "</b></td></tr>\n<tr><td>" +
           escape(config.getErrorText()) + solve + "</td></tr>\n</table>\n<br>\n";
}

std::string Templates::directoryListing(const char* directory, const String& uri) {
    struct Row {
        std::string name;
        bool isDirectory;
        long long size;
        time_t modified;
    };
    std::vector<Row> rows;
    DIR* dir = ::opendir(directory);
    if (!dir) return "";
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    while (rows.size() < static_cast<size_t>(maxListedEntries)) {
        struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "toc.html") == 0)
            continue;
        struct stat st;
        std::string full = paths::join(directory, entry->d_name);
        bool known = ::stat(full.c_str(), &st) == 0;
        rows.push_back({entry->d_name, known && S_ISDIR(st.st_mode),
                        known ? static_cast<long long>(st.st_size) : 0, known ? st.st_mtime : 0});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    std::string where = bytesOf(uri);
    where = where.substr(0, where.rfind('/') + 1);
    std::string html;
    html.reserve(200 + rows.size() * 160);
    html += "<h1>Directory " + escape(stringOf(where)) + "</h1>\n<table>\n" +
            "<tr><th><i18n>Name</i18n></th><th><i18n>Size</i18n></th>" +
            "<th><i18n>Date</i18n></th></tr>\n";
    for (const Row& row : rows) {
        std::string name = escape(row.name.data(), static_cast<int>(row.name.size()));
        // The link names the file as a request does: any byte of the name may be in it.
        std::string link = HTTPRequest::percentEncodePath(row.name);
        if (row.isDirectory) {
            name += "/";
            link += "/";
        }
        struct tm t;
        localtime_r(&row.modified, &t);
        char date[64];
        std::snprintf(date, sizeof date, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        html += "<tr><td><a href=\"" + link + "\">" + name + "</a></td><td align=\"right\">" +
                std::to_string(row.size) + "</td><td align=\"right\">" + date + "</td></tr>\n";
    }
    return html + "</table>\n";
}

// ---- start arguments -----------------------------------------------------------------------

void Templates::storeStartArguments(const String& peer, String& uri) {
    int at = uri.indexOf(".jnlp?");
    if (at < 0) return;
    std::string whole = bytesOf(uri);
    std::string query = whole.substr(static_cast<size_t>(at) + 6);
    uri = stringOf(whole.substr(0, static_cast<size_t>(at) + 5));

    StartArguments& store = startArguments();
    std::unique_lock<std::mutex> lock(store.lock);
    // Arguments of another fetch that are still young wait for their own client.
    while (!store.pending.empty() && Clock::now() - store.storedAt <= argumentWaitSeconds)
        store.changed.wait_for(lock, std::chrono::seconds(1));
    store.pending.clear();
    size_t from = 0;
    for (;;) {
        size_t amp = query.find('&', from);
        store.pending += argumentElement(query.substr(from, amp - from));
        if (amp == std::string::npos) break;
        from = amp + 1;
    }
    store.peer = peer.cStr();
    store.storedAt = Clock::now();
}

void Templates::storePostedStartArgument(const String& peer, const String& decodedBody) {
    StartArguments& store = startArguments();
    std::lock_guard<std::mutex> lock(store.lock);
    store.pending = argumentElement(bytesOf(decodedBody));
    store.peer = peer.cStr();
    store.storedAt = Clock::now();
}

void Templates::insertStartArguments(std::string& page, const String& peer) {
    StartArguments& store = startArguments();
    std::lock_guard<std::mutex> lock(store.lock);
    if (store.pending.empty() || store.peer != peer.cStr() ||
        Clock::now() - store.storedAt >= argumentLifeSeconds)
        return;
    size_t at = page.find("<argument>");
    if (at == std::string::npos) return;
    page.insert(at, store.pending);
    theLog().print(1, temp.append("Insert args: ").append(store.pending.c_str()));
}

void Templates::clearStartArguments() {
    StartArguments& store = startArguments();
    std::lock_guard<std::mutex> lock(store.lock);
    store.pending.clear();
    store.peer.clear();
    store.storedAt = 0;
    store.changed.notify_all();
}

// ---- misc ----------------------------------------------------------------------------------

int Templates::statusPagesServed() {
    return statusPages.load();
}

void Templates::setStatusPageSource(const StatusPageSource& source) {
    std::lock_guard<std::mutex> guard(sourceLock);
    static std::vector<const StatusPageSource*>* replaced =
        new std::vector<const StatusPageSource*>();  // never destroyed, like the sources
    const StatusPageSource* old = statusSource.exchange(new StatusPageSource(source));
    if (old) replaced->push_back(old);
}

std::string Templates::escape(const char* text, int length) {
    return htmlEscaped(std::string_view(text, length > 0 ? static_cast<size_t>(length) : 0));
}

std::string Templates::escape(const String& text) {
    return escape(text.cStr(), text.length());
}
