// The page templates: the choice of a page's language variant, the outdated-translation
// notice, the configuration values and editor widgets of configuration pages, the variables,
// dates and refresh of every page, the directory listing, the configuration error box, the
// escaping of client texts, and the start arguments of web-start files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "foundation/Clock.h"
#include "tests/support/ConfigTestFixture.h"
#include "tests/support/ScopedSettings.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Templates.h"

namespace {

// Renders small pages, written into a web root of the test's own, and compares the finished text.
// A test writes files with page(), may set errors or settings in its own configuration, and calls
// render(), which passes a request, a path and options to Templates::renderPage() and keeps the
// type line in lastType. SetUp() must make the web root and set HTTPDIR before load() reads the
// configuration. The start arguments, the source of the status tables and the clock offset are
// shared by the process, so TearDown() resets them.
class TemplateTest : public ConfigFixture {
protected:
    void SetUp() override {
        // Comes first because the paths of the test's tree, root and etc, are used from here on.
        ConfigFixture::SetUp();
        http = root + "/http";
        mkdir(http.c_str(), 0755);
        mkdir((http + "/config").c_str(), 0755);
        // The environment belongs to the process, so each test names its own web root here before
        // it loads its configuration.
        setenv("HTTPDIR", http.c_str(), 1);
        load("portNo = 12411\n");
        // Arguments stored for a client stay until they are cleared or grow too old, and the tests
        // use the same client address, so leftovers would show up in the next page.
        Templates::clearStartArguments();
        Clock::setOffset(0);
    }
    void TearDown() override {
        Templates::clearStartArguments();
        // The source may hold functions that refer to objects of a finished test; an empty one
        // takes them out of use.
        Templates::setStatusPageSource(StatusPageSource());
        Clock::setOffset(0);
        ConfigFixture::TearDown();
    }

    // The directory of the name must exist already. A modification time of 0 leaves the file with
    // the time of writing; another value sets it exactly, which lets a test decide which of two
    // files is newer.
    void page(const std::string& name, const std::string& text, time_t modified = 0) {
        std::string path = http + "/" + name;
        writeFile(path, text);
        if (modified) {
            struct utimbuf times = {modified, modified};
            utime(path.c_str(), &times);
        }
    }

    // Builds the request a browser would send, without a connection. The list is split at its
    // commas only, so an entry such as "fr;q=0.5" is passed on with its weight, and an empty list
    // adds no language. Without a host the field stays empty.
    HTTPRequest request(const char* uri, const char* languages = "", const char* host = "") {
        HTTPRequest r;
        r.method = "GET";
        r.uri = uri;
        r.protocol = "HTTP/1.0";
        r.host = host;
        std::string list = languages;
        size_t from = 0;
        while (from < list.size()) {
            size_t comma = list.find(',', from);
            // For the last word comma is npos and the length becomes huge; substr() then takes the
            // rest of the text.
            std::string word = list.substr(from, comma - from);
            r.languages.add(word.c_str());
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        return r;
    }

    // Pages render from a configuration of the test's own, read from the files of its tree,
    // where the test sets the errors and notes it shows.
    void load(const std::string& mainText) {
        writeFile(etc + "/config", mainText);
        ::testing::internal::CaptureStdout();  // the first password goes to standard output
        own.config.load("");
        ::testing::internal::GetCapturedStdout();
        // Errors found while loading would put the error box on each page. They are dropped, so a
        // test sees only those it sets itself.
        own.config.clearError();
    }

    // The page rendered for uri.
    std::string render(HTTPRequest r, const RenderOptions& options = RenderOptions()) {
        HTTPResponse response;
        // The path is simply the web root followed by the URI, so the URI given here must be a
        // plain path without a query.
        String path((http + r.uri.cStr()).c_str());
        Templates::renderPage(PageContext(own.context), r, response, String(http.c_str()), path,
                              options);
        lastType = response.getTypeLine();
        return response.getBody();
    }
    std::string render(const char* uri, const char* languages = "") {
        return render(request(uri, languages));
    }

    // loadPage() may change the path it is given to the file it fell back to. pathAfter receives
    // that path without the web root, so that it can be compared with a short name.
    std::string loaded(const char* file, const char* languages, std::string* pathAfter = nullptr) {
        HTTPRequest r = request("/", languages);
        String path((http + file).c_str());
        String text = Templates::loadPage(r.languages, path);
        if (pathAfter) *pathAfter = std::string(path.cStr()).substr(http.size());
        return text.cStr();
    }

    std::string http;
    std::string lastType;
    PrivateContext own;
};

TEST_F(TemplateTest, LanguageVariants) {
    page("about.html", "about master");
    page("about_de.html", "about de");
    page("x.html", "x master");
    page("x_de.html", "x de");
    page("x_de_AT.html", "x de AT");
    page("y.html", "y master");
    page("y_fr.html", "y fr");
    // A language with a region needs a file of its own: "de-CH" does not fall back to x_de.html
    // and ends at the master. Plain "en" means the master file itself and ends the search before
    // "fr", while "en-GB" has no file and is just passed over. A variant keeps the requested path;
    // only the "_en" name is changed to the file really read.
    struct Case {
        const char* file;
        const char* languages;
        const char* text;
        const char* pathAfter;
    } cases[] = {
        {"/about_en.html", "de,en", "about master", "/about.html"},  // "_en" falls back
        {"/about_de.html", "fr", "about de", "/about_de.html"},      // a variant is read as named
        {"/x.html", "de,en", "x de", "/x.html"},
        {"/x.html", "de-AT,de", "x de AT", "/x.html"},
        {"/x.html", "de-CH,fr", "x master", "/x.html"},
        {"/y.html", "en,fr", "y master", "/y.html"},  // English stops at the master file
        {"/y.html", "en-GB,fr", "y fr", "/y.html"},
        {"/y.html", "", "y master", "/y.html"},
    };
    for (const Case& c : cases) {
        std::string after;
        EXPECT_EQ(loaded(c.file, c.languages, &after), c.text) << c.file << " " << c.languages;
        EXPECT_EQ(after, c.pathAfter) << c.file << " " << c.languages;
    }
    // Neither the page nor a variant exists, and the message names the full path of the page asked
    // for.
    EXPECT_EQ(thrownText([&] { loaded("/none.html", "de"); }),
              "Cannot open " + http + "/none.html");
}

TEST_F(TemplateTest, AnOlderTranslationGetsTheOutdatedNotice) {
    page("header", "<body><h1>Head</h1>\n");
    // The times are set by hand: a master from 2000000 is newer than a translation from 1000000,
    // so the translation counts as outdated. Files written one after the other could have the same
    // time.
    page("about.html", "<html><body>master</body></html>", 2000000);
    page("about_de.html", "<html><body>deutsch</body></html>", 1000000);
    std::string text = render("/about.html", "de");
    // The header file takes the place of the plain body tag, and the notice follows the header.
    EXPECT_NE(text.find("<body><h1>Head</h1>\n\n<table bgcolor=\"#FFC0C0\""), std::string::npos);
    // The link uses the "_en" name because about.html would give this reader the German page
    // again; the "_en" name leads to the master file.
    EXPECT_NE(text.find("<a href=\"about_en.html\">original</a>"), std::string::npos) << text;
    EXPECT_NE(text.find("deutsch"), std::string::npos);

    page("about_de.html", "<html><body class=\"x\">deutsch</body></html>", 1000000);
    text = render("/about.html", "de");  // no plain <body>: right after the body tag
    EXPECT_EQ(text.find("<html><body class=\"x\">\n<table bgcolor=\"#FFC0C0\""), 0u) << text;

    // Now the translation is newer than the master, and the notice has to disappear.
    page("about_de.html", "<html><body>deutsch</body></html>", 3000000);
    EXPECT_EQ(render("/about.html", "de").find("FFC0C0"), std::string::npos);
}

TEST_F(TemplateTest, TranslationOfAPage) {
    writeFile(http + "/messages_de", "Name = Nom (de)\n");
    writeFile(http + "/messages_fr", "Name = Nom\nSize = Taille\n");
    writeFile(http + "/messages_en", "Size = Size\n");
    writeFile(http + "/messages", "Date = Date (default)\nSize = Size (default)\n");
    page("t.html", "<i18n>Name</i18n>|<i18n>Size</i18n>|<i18n>Date</i18n>|<i18n>Other</i18n>");
    // Each text is looked up by itself: Name and Size come from the first language, Date from the
    // file without a language, and Other, found nowhere, keeps the text of the page.
    EXPECT_EQ(render("/t.html", "fr,de"), "Nom|Taille|Date (default)|Other");
    // English is the language of the marks themselves. Name is missing in messages_en, but the
    // search ends there and does not go on to "Nom".
    EXPECT_EQ(render("/t.html", "en,fr"), "Name|Size|Date (default)|Other");  // stops at en
    EXPECT_EQ(lastType, "Content-Type: text/html\r\n");

    // A changed dictionary is read again, even with the same size.
    writeFile(http + "/messages_fr", "Name = Non\nSize = Tai11e\n");
    // The new texts are as long as the old ones, and both files may be written within one second.
    // Only a modification time set by hand makes the change visible for certain.
    struct utimbuf times = {1000000, 1000000};
    utime((http + "/messages_fr").c_str(), &times);
    EXPECT_EQ(render("/t.html", "fr"), "Non|Tai11e|Date (default)|Other");
    unlink((http + "/messages_fr").c_str());
    // With its dictionary gone, French has no texts of its own left, and the earlier ones must not
    // be remembered.
    EXPECT_EQ(render("/t.html", "fr"), "Name|Size (default)|Date (default)|Other");
}

// Item names are found in either case, and an unknown name stays with its marks. When two marks
// enclose no item, the second may still begin the next one: in "@a text that is long@logLevel@"
// the middle mark opens logLevel and gives 1. A mark without a partner stays as it is.
TEST_F(TemplateTest, ConfigurationValuesOnConfigurationPages) {
    std::string text =
        "@portNo@ @PORTNO@ @noSuchItem@ @logLevel@x @CSSFile@ e@mail.example and @a text "
        "that is long@logLevel@ | @a pair of marks too far apart@logLevel";
    page("config/v.html", text);
    page("v.html", text);
    EXPECT_EQ(render("/config/v.html"),
              "12411 12411 @noSuchItem@ 1x /default.css e@mail.example and @a text that is long1 "
              "| @a pair of marks too far apart@logLevel");
    EXPECT_EQ(render("/v.html"), text);  // not a configuration page
    RenderOptions options;
    // The option makes a page outside /config/ a configuration page, so the same text now has its
    // values filled in.
    options.configurationPage = true;
    EXPECT_EQ(render(request("/v.html"), options).substr(0, 6), "12411 ");
}

TEST_F(TemplateTest, EditorWidgets) {
    // The mark made of an item's name and "Error" shows this text as it stands, tags included, so
    // the text is HTML and not plain text.
    own.config.findItem("password")->setErrorText("<font color=\"#FF0000\">Do not match</font>");
    page(
        "config/w.html",
        "<!-- anonymousUse -->|<!-- burnProof  -->|<!-- SELECTverify -->|<!-- passwordError -->|"
        "<!-- debug -->|<!-- unknown -->|<!-- a comment that is much too long to name an item -->");
    std::string text = render("/config/w.html");
    // A browser sends nothing for a box that is not checked. The hidden field before it sends
    // "off" in that case, so switching an item off reaches the server. More than one blank before
    // the end of the comment does no harm, and comments that name no widget stay in the page.
    EXPECT_EQ(text,
              "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\"><input type=\"checkbox\" "
              "name=\"anonymousUse\" value=\"on\" checked=\"checked\"> anonymousUse|"
              "<input type=\"hidden\" name=\"burnProof\" value=\"off\"><input type=\"checkbox\" "
              "name=\"burnProof\" value=\"on\"> burnProof|"
              "<select name=\"verify\" size=\"1\">\n"
              "\t<option value=\"0\">Never</option>\n"
              "\t<option value=\"1\">Option (off)</option>\n"
              "\t<option selected value=\"2\">Option (on)</option>\n"
              "\t<option value=\"3\">Always</option>\n"
              "</select>|<font color=\"#FF0000\">Do not match</font>|"
              "<!-- debug -->|<!-- unknown -->|"
              "<!-- a comment that is much too long to name an item -->");
}

TEST_F(TemplateTest, VariablesAndTheHostIsEscaped) {
    page("v.html",
         "@PRODUCT@ @VERSION@ @SERVER@:@PORT@ @LOCALES@ @AUTHOR@ @CONFIGDIR@/x @HTTPDIR@/y "
         "<link href=\"/default.css\">");
    // The weights are dropped and the hyphen becomes an underscore, so the list shows as "de_DE,
    // fr". The host comes from the client and must be escaped before it enters the page.
    HTTPRequest r = request("/v.html", "de-DE,fr;q=0.5", "burner\"><script>");
    EXPECT_EQ(render(r), "RIZedezuv 2.7.3d burner&quot;&gt;&lt;script&gt;:12411 de_DE, fr " +
                             std::string(Templates::author) + " " + etc + "/x " + http +
                             "/y <link href=\"/default.css\">");
    // Without a host in the request there is nothing to fill in, so the mark stays while the port
    // beside it is filled.
    r = request("/v.html");
    EXPECT_EQ(render(r).substr(0, 31), "RIZedezuv 2.7.3d @SERVER@:12411");
}

TEST_F(TemplateTest, LanguageForTheWebStartClient) {
    mkdir((http + "/quillodesk").c_str(), 0755);
    mkdir((http + "/quillodesk/i18n").c_str(), 0755);
    // Empty files are enough: only their names decide which languages the client has.
    writeFile(http + "/quillodesk/i18n/Messages_fr_CA.properties", "");
    writeFile(http + "/quillodesk/i18n/Messages_de.properties", "");
    page("l.html", "@LANGUAGE@/@COUNTRY@");
    // Italian has no file, so the next language is tried; fr-CA matches fr_CA and fills both
    // marks.
    EXPECT_EQ(render("/l.html", "it,fr-CA,de"), "fr/CA");
    // de-AT has no file of its own, and the match comes from the separate entry "de", which leaves
    // the country empty.
    EXPECT_EQ(render("/l.html", "de-AT,de"), "de/");
    EXPECT_EQ(render("/l.html", "it"), "/");
}

TEST_F(TemplateTest, DatesOnlyWithTheDay) {
    page("d.html", "<yyyy/>-<mm/>");
    // Without a day mark, year and month stay untouched.
    EXPECT_EQ(render("/d.html"), "<yyyy/>-<mm/>");
    Clock::setOffset(0);
    time_t now = Clock::now();
    struct tm t;
    // The page shows the local date, so the expected text is made from local time too.
    localtime_r(&now, &t);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday);
    page("d.html", "<yyyy/>-<mm/>-<dd/>");
    EXPECT_EQ(render("/d.html"), expected);  // (a test run across midnight may see two days)
}

TEST_F(TemplateTest, HeadFileAndRefresh) {
    // This file stands in for the opening head tag of each page, which is why it begins with that
    // tag itself.
    page("head", "<head>\n<link rel=\"stylesheet\" href=\"/default.css\">\n");
    page("status.html", "<html><head><title>S</title></head></html>");
    HTTPRequest r = request("/status.html", "", "burner");
    RenderOptions options;
    options.refreshInterval = 30;
    // The refresh line goes directly after the head tag, before the rest of the head file. Its
    // address carries the interval again, so the page fetched next can go on refreshing.
    EXPECT_EQ(render(r, options),
              "<html><head>\n<meta http-equiv=\"Refresh\" content=\"30; "
              "url=http://burner:12411/status.html?interval=30\">\n"
              "<link rel=\"stylesheet\" href=\"/default.css\">\n<title>S</title></head></html>");
}

TEST_F(TemplateTest, StatusPageCounterAndTables) {
    StatusPageSource source;
    // The function for the store table is left empty, so its mark has to stay in the page.
    source.connectionsTable = [](const PageContext&) { return String("<tr><td>1</td></tr>"); };
    source.writersTable = [](const PageContext&) { return String("<tr><td>writer</td></tr>"); };
    Templates::setStatusPageSource(source);
    page("status.html", "@STATUSNO@|<!-- connects -->|<!-- writers -->|<!-- store -->");
    // The counter runs on through all tests of the process, so only the steps from its present
    // value can be checked.
    int before = Templates::statusPagesServed();
    std::string first = render("/status.html");
    EXPECT_EQ(first, std::to_string(before + 1) +
                         "|<tr><td>1</td></tr>|<tr><td>writer</td></tr>|<!-- store -->");
    EXPECT_EQ(render("/status.html").substr(0, first.find('|')), std::to_string(before + 2));
}

// A reload while a page is built (here: in the middle of its tables) changes nothing in that
// page: every value comes from the settings in effect when it began. The next page shows the
// new ones.
TEST_F(TemplateTest, APageRendersFromTheSettingsItBeganWith) {
    // The function below captures nothing and can reach the settings of this test only through a
    // static variable. It is reset at the end, since the object it points to lives no longer than
    // the test.
    static ScopedSettings* reload = nullptr;
    ScopedSettings changes(own.config);
    reload = &changes;
    StatusPageSource source;
    source.connectionsTable = [](const PageContext& page) {
        // Changes the settings while the page is being built, then reads the port from the
        // snapshot the page was given, which must still be 12411.
        reload->set("portNo", 2000).set("CSSFile", "/new.css");
        return String(std::to_string(page.settings->number("portNo")).c_str());
    };
    Templates::setStatusPageSource(source);
    page("status.html", "<!-- connects -->|@PORT@|<link href=\"/default.css\">");
    EXPECT_EQ(render("/status.html"), "12411|12411|<link href=\"/default.css\">");
    // Without a source the second page does not change the settings again, and its mark stays as
    // written.
    Templates::setStatusPageSource(StatusPageSource());
    EXPECT_EQ(render("/status.html"), "<!-- connects -->|2000|<link href=\"/new.css\">");
    reload = nullptr;
}

// Generated tables carry client texts (user and session names); marks inside them are shown as
// they are, on status pages and on configuration pages alike, while the page's own marks are
// filled. Generated parts keep their translatable texts.
TEST_F(TemplateTest, ClientTextsInGeneratedTablesAreNotFilledIn) {
    // Holds each kind of mark a page may contain, among them one between escape characters, and
    // one translatable text. Only the last may change. It is static so that the function without
    // captures can use it.
    static const char* const hostile =
        "<td>@CONFIGDIR@/x @HTTPDIR@/ @VERSION@ @portNo@ <!-- burnProof --> "
        "\x1Bgenerated0\x1B</td><i18n>free</i18n>";
    StatusPageSource source;
    source.connectionsTable = [](const PageContext&) { return String(hostile); };
    source.writersTable = [](const PageContext&) { return String("<td>writer</td>"); };
    Templates::setStatusPageSource(source);
    writeFile(http + "/messages", "free = frei\n");
    page("status.html", "@VERSION@ <!-- connects --> <!-- writers --> @CONFIGDIR@/c");
    std::string expected = std::string("2.7.3d ") + hostile + " <td>writer</td> " + etc + "/c";
    // "<i18n>free</i18n>" is 6 + 4 + 7 = 17 characters long; it is the one part of the table that
    // is translated.
    expected.replace(expected.find("<i18n>free</i18n>"), 17, "frei");
    EXPECT_EQ(render("/status.html"), expected);
    RenderOptions options;
    // On a configuration page @portNo@ and burnProof would be filled in if they stood in the page
    // itself, so the same result is the stricter check here.
    options.configurationPage = true;
    EXPECT_EQ(render(request("/status.html"), options), expected);

    // A directory name can look like a mark as well, and the listing must show it unchanged.
    mkdir((http + "/config/@portNo@").c_str(), 0755);
    page("config/list.html", "<!-- directory -->");
    std::string listing = render("/config/list.html");
    EXPECT_NE(listing.find("<a href=\"@portNo@/\">@portNo@/</a>"), std::string::npos) << listing;
}

TEST_F(TemplateTest, DirectoryListing) {
    mkdir((http + "/files").c_str(), 0755);
    mkdir((http + "/files/sub").c_str(), 0755);
    writeFile(http + "/files/b.txt", "bb");
    writeFile(http + "/files/A.txt", "a");
    writeFile(http + "/files/<x>.txt", "");
    writeFile(http + "/files/toc.html", "<!-- directory -->");
    std::string text = render("/files/toc.html");
    EXPECT_EQ(text.find("<h1>Directory /files/</h1>\n<table>\n<tr><th>Name</th>"), 0u) << text;
    size_t dots = text.find("<a href=\"../\">../</a>");
    // Links name the files as requests do (percent-encoded); the text shows the name.
    size_t x = text.find("<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a></td><td align=\"right\">0<");
    size_t a = text.find("<a href=\"A.txt\">A.txt</a></td><td align=\"right\">1<");
    size_t b = text.find("<a href=\"b.txt\">b.txt</a></td><td align=\"right\">2<");
    size_t sub = text.find("<a href=\"sub/\">sub/</a>");
    // The parent directory comes first, then the files in order of name, then the subdirectories.
    // The sizes 0, 1 and 2 above are the lengths of the contents written.
    EXPECT_TRUE(dots < x && x < a && a < b && b < sub) << text;
    // The page that holds the listing does not list itself, and neither does the directory.
    EXPECT_EQ(text.find("toc.html"), std::string::npos);
    EXPECT_EQ(text.find("href=\"./\""), std::string::npos);
}

TEST_F(TemplateTest, ConfigurationErrorBox) {
    page("header", "<body>[header]");
    page("footer", "[footer]</body>");
    page("p.html", "<body>text</body>");
    page("config/directories.html", "<body>text</body>");
    // The third text begins with a path, so it becomes the target of the Solve link.
    own.config.setError(100, "Cannot open <x>", "/config/directories.html#logDir");
    std::string box =
        "<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
        "<tr><td><b>Server Configuration Error</b></td></tr>\n"
        "<tr><td>Cannot open &lt;x&gt;";
    std::string solve = "&nbsp;&nbsp;<a href=\"/config/directories.html#logDir\">Solve...</a>";
    EXPECT_EQ(render("/p.html"),
              "<body>[header]" + box + solve + "</td></tr>\n</table>\n<br>\ntext[footer]</body>");
    // On the page that the link leads to, the box appears without the link, as the reader is
    // already there.
    EXPECT_EQ(render("/config/directories.html"),
              "<body>[header]" + box + "</td></tr>\n</table>\n<br>\ntext[footer]</body>");

    own.config.clearError();
    // A pending reload is a warning and not an error: the box is yellow and has another title. The
    // help is a sentence and no path, so the link leads to the general help page.
    own.config.setError(Config::errorPending, "Reload config pending",
                        "Close all connections to RIZedezuv!");
    std::string text = render("/p.html");
    EXPECT_NE(text.find("\"#FFFF80\""), std::string::npos);
    EXPECT_NE(text.find("Server Configuration Warning"), std::string::npos);
    EXPECT_NE(text.find("<a href=\"/config/error/help.html\">Solve...</a>"), std::string::npos);
}

TEST_F(TemplateTest, FirstErrorHelpAndSideFilesOfConfigurationPages) {
    page("config/menu", "[menu]");
    page("config/e.html", "<!-- menu -->|<!-- firstErrorHelp -->|<!-- writeBox -->|@USER@");
    // The part in brackets is a command to type; it moves into a table of its own, and the
    // brackets themselves are not shown.
    own.config.setError(100, "Cannot run mkisofs", "Run [chmod 4755 mkisofs] as root");
    std::string text = render("/config/e.html");
    // The menu mark is filled from the file beside the page. There is no file for writeBox, so
    // that mark stays.
    EXPECT_EQ(text, std::string("[menu]|Run \n<table class=\"commands\" width=\"100%\"><tr><td>") +
                        "<pre>\nchmod 4755 mkisofs\n</pre></td></tr></table>\n as root|" +
                        "<!-- writeBox -->|" + own.config.userName);
}

TEST_F(TemplateTest, Utf8PagesGetUtf8Umlauts) {
    // The byte F6 is the umlaut in Latin-1. In a page that names utf-8 as its charset it has to
    // become the two bytes C3 B6; any other page keeps the single byte.
    page("u.html", "charset=utf-8 K\xF6ln");
    page("l.html", "charset=latin1 K\xF6ln");
    EXPECT_EQ(render("/u.html"), "charset=utf-8 K\xC3\xB6ln");
    EXPECT_EQ(render("/l.html"), "charset=latin1 K\xF6ln");
}

// Every page of the default web root renders with all its marks filled.
TEST_F(TemplateTest, TheDefaultWebRootRendersCompletely) {
    std::string webRoot = std::string(RIZ_SOURCE_DIR) + "/web-root";
    // The configuration is loaded again after the change, so that it belongs to the web root it is
    // used with. The render() helper reads from the test's own tree, so the loop below calls
    // renderPage() itself.
    setenv("HTTPDIR", webRoot.c_str(), 1);
    load("portNo = 12411\n");
    const char* const uris[] = {"/index.html",
                                "/status.html",
                                "/about.html",
                                "/config.html",
                                "/config/index.html",
                                "/config/general.html",
                                "/config/directories.html",
                                "/config/tools.html",
                                "/config/support.html",
                                "/config/error/help.html",
                                "/config/error/sox.html",
                                "/help/tray.html"};
    for (const char* uri : uris) {
        HTTPRequest r = request(uri, "de-DE,de;q=0.8,en;q=0.5", "burner");
        HTTPResponse response;
        String path((webRoot + uri).c_str());
        RenderOptions options;
        options.showLog = true;
        Templates::renderPage(PageContext(own.context), r, response, String(webRoot.c_str()), path,
                              options);
        std::string text = response.getBody().c_str();
        // Each mark that is still there means a missing side file or a wrong name. The doubled
        // head tag would show that the head file was put in without replacing the page's own tag.
        for (const char* mark :
             {"<i18n>", "@PRODUCT@", "@VERSION@", "@SERVER@", "@PORT@", "<!-- menu -->",
              "<!-- writeBox -->", "Error -->", "<!-- SELECT", "<!-- logo -->", "<!-- log -->",
              "@USER@", "@CONFIGDIR@", "<head>\n<head>"})
            EXPECT_EQ(text.find(mark), std::string::npos) << uri << ": " << mark << "\n" << text;
        EXPECT_NE(text.find("</html>"), std::string::npos) << uri;
    }
    // TearDown() does not reset this variable, so it is set back to the test's tree here.
    setenv("HTTPDIR", http.c_str(), 1);
}

// ---- start arguments -----------------------------------------------------------------------

TEST_F(TemplateTest, StartArgumentsReachTheSameClientOnly) {
    page("start.jnlp", "<jnlp>\n\t\t<argument>-last</argument>\n</jnlp>\n");
    // The query is split at each "&": "host=a", "x<y>" and, after the last "&", an empty argument,
    // which is kept as well.
    String uri("/start.jnlp?host=a&x<y>&");
    Templates::storeStartArguments("10.0.0.7", uri);
    // The call cuts the query off the URI it is given, so that the rest names the file to read.
    EXPECT_STREQ(uri.cStr(), "/start.jnlp");

    HTTPRequest r = request("/start.jnlp");
    RenderOptions same;
    same.peer = "10.0.0.7";
    // The stored arguments go before the page's own first argument, in the order of the query,
    // escaped and indented as in the file.
    std::string expected =
        "<jnlp>\n\t\t<argument>host=a</argument>\n\t\t<argument>x&lt;y&gt;</argument>\n\t\t"
        "<argument></argument>\n\t\t<argument>-last</argument>\n</jnlp>\n";
    EXPECT_EQ(render(r, same), expected);
    EXPECT_EQ(render(r, same), expected);  // a second fetch gets them too
    EXPECT_EQ(lastType, "Content-Type: application/x-java-jnlp-file\r\n");

    RenderOptions other;
    other.peer = "10.0.0.8";
    EXPECT_EQ(render(r, other), "<jnlp>\n\t\t<argument>-last</argument>\n</jnlp>\n");

    Clock::setOffset(20);  // too old now
    EXPECT_EQ(render(r, same), "<jnlp>\n\t\t<argument>-last</argument>\n</jnlp>\n");
}

TEST_F(TemplateTest, NewArgumentsReplaceOldOnesAndPostedOnesAreOneArgument) {
    page("start.jnlp", "<argument>-x</argument>");
    RenderOptions client;
    client.peer = "10.0.0.7";
    String uri("/start.jnlp?old");
    Templates::storeStartArguments("10.0.0.7", uri);
    Clock::setOffset(11);  // older than 10 seconds: the next fetch need not wait
    String next("/start.jnlp?new");
    Templates::storeStartArguments("10.0.0.7", next);
    // Only the newer argument appears; the earlier one is replaced and not added to.
    EXPECT_EQ(render(request("/start.jnlp"), client),
              "<argument>new</argument>\n\t\t<argument>-x</argument>");

    // A posted text is not split at "&" and keeps its line break. It also takes the place of the
    // argument stored before it.
    Templates::storePostedStartArgument("10.0.0.7", "a&b\n\"c\"");
    EXPECT_EQ(render(request("/start.jnlp"), client),
              "<argument>a&amp;b\n&quot;c&quot;</argument>\n\t\t<argument>-x</argument>");

    String plain("/plain.jnlp");
    Templates::storeStartArguments("10.0.0.9", plain);  // no query: nothing is stored
    EXPECT_STREQ(plain.cStr(), "/plain.jnlp");
}

}  // namespace
