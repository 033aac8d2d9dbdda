// Answers GET, HEAD and the pages after a POST from the web root: the base directory chosen by
// the Host header, directories, index pages, missing pages, plain files and rendered pages.
// Untrusted input: the request's URI (its path decoded once; the caller has refused "..") and
// Host header (only one safe path component is used as a directory name). Failures: a page or
// file that cannot be opened throws "Cannot open " + path to the caller.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/ConfigPaths.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/ServerAddress.h"
#include "web/Templates.h"

namespace {

const char refreshPrefix[] = "/status.html?interval=";
// A refresh interval beyond a day is no refresh anybody wants; the cap keeps the number small.
constexpr int maxRefreshInterval = 86400;

bool exists(const String& path) {
    struct stat info;
    return ::stat(path.cStr(), &info) == 0;
}

bool isDirectory(const String& path) {
    struct stat info;
    return ::stat(path.cStr(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isLetterOrDigit(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isPageFile(const String& path) {
    return path.endsWith(".html") || path.endsWith(".htm") || path.endsWith(".jnlp");
}

String concat(const String& a, const char* b) {
    String joined(a);
    joined.append(b);
    return joined;
}

// The refresh interval of "/status.html?interval=N" (the URI becomes "/status.html"); 0 for
// other URIs. Only the digits right behind the "=" count.
int takeRefreshInterval(String& uri) {
    if (!uri.startsWith(refreshPrefix)) return 0;
    int interval = 0;
    const char* digits = uri.cStr() + sizeof refreshPrefix - 1;
    for (const char* p = digits; *p >= '0' && *p <= '9'; p++) {
        interval = interval * 10 + (*p - '0');
        if (interval > maxRefreshInterval) interval = maxRefreshInterval;
    }
    uri.assign("/status.html");
    return interval;
}

// "2.6.8" without a trailing lower-case letter.
std::string clientVersionNumber() {
    std::string version = HTTPServer::clientVersion;
    if (!version.empty() && version.back() >= 'a' && version.back() <= 'z') version.pop_back();
    return version;
}

// The signed client is installed: its archive and a version mark "version-" + v, or the same
// name with one of the letters a to z appended.
bool isSignedClientInstalled(const std::string& httpDir) {
    std::string dir = httpDir + HTTPServer::clientDir + "/4pluginRSA/";
    if (!exists(String((dir + "quillodesk.jar").c_str()))) return false;
    std::string mark = dir + "version-" + clientVersionNumber();
    if (exists(String(mark.c_str()))) return true;
    for (char letter = 'a'; letter <= 'z'; letter++) {
        if (exists(String((mark + letter).c_str()))) return true;
    }
    return false;
}

}  // namespace

bool HTTPServer::isSafeHostName(const String& host) {
    if (host.length() == 0 || host.equals(".") || host.equals("..")) return false;
    for (int i = 0; i < host.length(); i++) {
        int c = host.charAt(i);
        if (!isLetterOrDigit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

String HTTPServer::baseDirectory(const std::string& httpDirSetting, const String& host) {
    String httpDir = withoutTrailingSlashes(httpDirSetting.c_str());
    if (!isSafeHostName(host)) return httpDir;
    String hostDir = joinPath(httpDir.cStr(), host.cStr());
    return isDirectory(hostDir) ? hostDir : httpDir;
}

String HTTPServer::checkClientDownload(const std::string& httpDirSetting, const String& uri) {
    std::string httpDir = withoutTrailingSlashes(httpDirSetting.c_str()).cStr();
    std::string client = clientDir;
    String checked(uri);
    if (checked.equals((client + "/4netscape.html").c_str()) &&
        !exists(String((httpDir + client + "/4netscape/swing.jar").c_str()))) {
        checked.assign((client + "/4netscape/swing.html").c_str());
    }
    bool needsSignedClient =
        checked.equals((client + "/4netscape/swing.html").c_str()) ||
        checked.equals((client + "/4netscape.html").c_str()) || checked.endsWith("/4MJR.html") ||
        checked.endsWith("/4pluginIE.html") || checked.endsWith("/4pluginRSA.html");
    if (needsSignedClient && !isSignedClientInstalled(httpDir))
        checked.assign((client + "/4pluginRSA/info.html").c_str());
    return checked;
}

void HTTPServer::serve(HTTPRequest& request, PrintWriter& writer, bool showLog,
                       bool configurationPage) {
    RenderOptions options;
    options.peer = peerAddress();
    // Links name this server by the request's Host; only a request without one needs the
    // address the connection came to.
    if (request.host.length() == 0) options.server = serverAddressOf(socket->getDescriptor());
    options.refreshInterval = takeRefreshInterval(request.uri);
    options.showLog = showLog;
    options.configurationPage = configurationPage;
    Templates::storeStartArguments(options.peer, request.uri);

    // The whole answer, page and file alike, is built from the settings in effect now.
    PageContext page(context());
    String base = baseDirectory(page.settings->text("httpDir"), request.host);
    String path = concat(base, request.uri.cStr());
    struct stat info;
    bool found = ::stat(path.cStr(), &info) == 0;
    if (found && S_ISDIR(info.st_mode)) {
        if (!request.uri.endsWith("/")) {
            std::string target = std::string(request.uri.cStr()) + "/";
            HTTPResponse response =
                HTTPResponse::redirect(HTTPRequest::percentEncodePath(target).c_str());
            answer(request, response, writer);
            return;
        }
        const char* index = "index.html";
        if (!exists(concat(path, "index.html")) && exists(concat(path, "toc.html")))
            index = "toc.html";
        request.uri.append(index);
        path = concat(base, request.uri.cStr());
        found = exists(path);
    }
    if (!found) {
        if (request.uri.equals("/index.html")) {
            request.uri.assign("/status.html");
            path = concat(base, request.uri.cStr());
        } else if (request.uri.startsWith("/quillodesk/doc/")) {
            String target(documentationSite);
            target.append(HTTPRequest::percentEncodePath(request.uri.cStr()).c_str());
            HTTPResponse response = HTTPResponse::redirect(target.cStr());
            answer(request, response, writer);
            return;
        }
    }

    HTTPResponse response;
    if (!isPageFile(path)) {
        response.setFile(path.cStr(), request.ifModifiedSince, page.server.config());
        if (request.ifModifiedSince != 0)
            serverContext.log().debug("HTTPRequest2", "ifModifiedSince = %d",
                                      request.ifModifiedSince);
    } else {
        Templates::renderPage(page, request, response, base, path, options);
    }
    answer(request, response, writer);
}
