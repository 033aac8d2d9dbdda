// The page templates of the web interface: every HTML page and web-start file (".jnlp") is a
// file below the web root that is filled in before it goes out. This chooses the language
// variant of a page file, replaces its marks in a fixed order (variables between '@'
// characters, placeholders written as HTML comments, texts between "<i18n>" tags, the
// configuration values and editor widgets of the configuration pages), and keeps the start
// arguments handed from a browser to the web-start client.
//
// Untrusted input: the request (host, URI, accepted languages) and the query or form body of a
// web-start request. Texts from clients are HTML-escaped where a page shows them, and start
// arguments are XML-escaped before they go into a web-start file. A page that cannot be read
// throws "Cannot open " + path; a mark that cannot be filled stays in the page.
#pragma once

#include <ctime>
#include <string>

#include "foundation/String.h"
#include "web/PageContext.h"

class AcceptLanguage;
class Config;
class HTTPRequest;
class HTTPResponse;

// What the routes know about the request besides the request itself.
struct RenderOptions {
    String peer;                     // the client's address (start arguments)
    String server;  // this server's address as a link names it; set for a request without Host
    int refreshInterval = 0;         // seconds between refreshes of the status page; 0: none
    bool configurationPage = false;  // fill the configuration marks whatever the URI
    bool showLog = false;            // put the recent log into "<!-- log -->"
};

// The contents the status service supplies for the status and about pages, each built for the
// page being rendered (its server and settings). A missing one leaves its placeholder in the
// page (the about page is then the page file itself).
struct StatusPageSource {
    using Builder = String (*)(const PageContext& page);
    Builder aboutPage = nullptr;         // the whole "/about.html"
    Builder connectionsTable = nullptr;  // "<!-- connects -->"
    Builder historyTable = nullptr;      // "<!-- sessions -->"
    Builder statisticsTable = nullptr;   // "<!-- statistics -->"
    Builder storeTable = nullptr;        // "<!-- store -->"
    Builder writersTable = nullptr;      // "<!-- writers -->" of "/status.html"
    Builder progressTable = nullptr;     // "<!-- progress -->": writers with progress bars
    Builder queuesTable = nullptr;       // "<!-- queues -->": the jobs waiting for writers
};

class Templates {
public:
    static constexpr const char* author = "Tilman Quade";
    static constexpr const char* authorHome = "http://www.rizedezuv.example/~quade/";
    static constexpr const char* projectHome = "http://www.rizedezuv.example/";
    static constexpr int maxListedEntries = 400;    // entries of a directory listing
    static constexpr int argumentWaitSeconds = 10;  // arguments this young are not replaced
    static constexpr int argumentLifeSeconds = 20;  // arguments are handed out this long

    // Reads the page file for the accepted languages: for name.ext the first existing variant
    // name_ll.ext or name_ll_CC.ext in the order of quality (English without a country may
    // stop at the master file), else the file itself. A path that names a variant already is
    // read as it is, except that a missing x_en.ext falls back to x.ext (path is changed to
    // it). Records the file's modification time in languages.pageModified. Throws "Cannot
    // open " + the file's path.
    static String loadPage(AcceptLanguage& languages, String& path);

    // The language of the first accepted language whose client message file exists below
    // httpDir ("quillodesk/i18n/Messages_ll[_CC].properties"); sets languages.language and
    // languages.country. Keeps an earlier choice; may stay empty.
    static String chooseLanguage(AcceptLanguage& languages, const std::string& httpDir);

    // Loads the page file at path (the file for request.uri below baseDir) and fills it in the
    // fixed order of its marks, every value from context (its settings and its server's
    // configuration); the result becomes the response's body with the type "text/html"
    // (".html", ".htm") or "application/x-java-jnlp-file". Throws "Cannot open " + path when
    // the page file cannot be read.
    static void renderPage(const PageContext& context, HTTPRequest& request, HTTPResponse& response,
                           const String& baseDir, String& path, const RenderOptions& options);

    // For a GET of a URI containing ".jnlp?": cuts the query off the URI and keeps its pieces
    // (split at '&') as the pending arguments of peer. Waits while arguments stored in the
    // last 10 seconds are pending, so they are not taken from the client that asked for them.
    static void storeStartArguments(const String& peer, String& uri);
    // For a POST to a web-start file: the decoded body becomes the one pending argument.
    static void storePostedStartArgument(const String& peer, const String& decodedBody);
    // Puts the pending arguments in front of the first "<argument>" of the page when they
    // were stored by peer less than 20 seconds ago. They stay pending for a further fetch.
    static void insertStartArguments(std::string& page, const String& peer);
    // Drops pending arguments (tests).
    static void clearStartArguments();

    // The listing of a directory for "<!-- directory -->": heading with uri up to its last
    // '/', one row per entry ("." and "toc.html" left out, at most 400, sorted by name
    // without regard to case). "" when the directory cannot be read.
    static std::string directoryListing(const char* directory, const String& uri);
    // The box that shows config's configuration error in the page header, for the page at uri.
    static std::string errorBox(const Config& config, const String& uri);

    // Status pages rendered since start.
    static int statusPagesServed();
    static void setStatusPageSource(const StatusPageSource& source);

    // Text with & < > " ' as character references, for HTML and XML alike.
    static std::string escape(const char* text, int length);
    static std::string escape(const String& text);
};
