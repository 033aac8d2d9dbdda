// The about page. Untrusted input: the tool version texts (from the tools' output), escaped.
// Failures: none.
#include "web/AboutPage.h"

#include "config/Config.h"
#include "foundation/ProductName.h"
#include "foundation/StringBuffer.h"
#include "web/PageContext.h"
#include "web/StatusTables.h"
#include "web/Templates.h"

namespace {

// The tools' project pages.
const char* const cdrdaoHome = "http://cdrdao.sourceforge.net/";
const char* const cdrecordHome = "http://cdrkit.org/";
const char* const dvdRwToolsHome = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
const char* const mpg123Home = "https://www.mpg123.de/";
const char* const ogg123Home = "https://xiph.org/vorbis/";
const char* const soxHome = "http://sox.sourceforge.net/";
const char* const mkisofsHome = "http://cdrkit.org/";

// Each version text goes through here before it enters the page. The link addresses, tool names
// and product texts are appended as they are, so those constants must already be valid HTML.
std::string escaped(const std::string& text) {
    return Templates::escape(text.c_str(), static_cast<int>(text.size()));
}

// The String is a local copy that ends with this function, so its bytes are taken by pointer and
// length into a std::string that owns them.
std::string copyOf(const Config& config, const String& version) {
    String copy = config.copyVersion(version);
    return std::string(copy.cStr(), static_cast<size_t>(copy.length()));
}

// A row whose link text is the tool's name, followed by its version; none without a version.
void namedToolRow(std::string& out, const char* home, const char* name,
                  const std::string& version) {
    if (version.empty()) return;
    out += "<tr>";
    out += Status::cellOpen;
    // The address goes unescaped into a quoted attribute: a double quote in it would end the
    // attribute early.
    out += "<a href=\"";
    out += home;
    out += "\">";
    out += name;
    out += "</a> ";
    out += escaped(version);
    // The cell is closed by literal text, so it has to match whatever Status::cellOpen opens; the
    // same holds in versionToolRow.
    out += "</td></tr>\n";
}

// A row whose link text is the version text itself (it names the program).
void versionToolRow(std::string& out, const char* home, const std::string& version) {
    // Unlike namedToolRow this has no test for an empty version: the rows of cdrecord and mkisofs
    // are written in every case.
    out += "<tr>";
    out += Status::cellOpen;
    out += "<a href=\"";
    out += home;
    out += "\">";
    out += escaped(version);
    out += "</a></td></tr>\n";
}

void appendHead(std::string& out) {
    out += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n";
    out += "\"http://www.w3.org/TR/html4/loose.dtd\">\n";
    // The product name stands outside the "<i18n>" marks, so translation leaves it alone. The body
    // opened here is closed by renderAboutPage.
    out += "<html>\n<head>\n<title>";
    out += product::name;
    out += " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
}

void appendTitleAndNotices(std::string& out) {
    out += "<table width=\"100%\">\n<tr><td height=\"100\" valign=\"middle\">\n";
    out += "<h2 align=\"center\">";
    out += product::name;
    out += " Pro ";
    out += product::version;
    out += "</h2>\n<h3 align=\"center\">&copy; <a href=\"";
    out += Templates::authorHome;
    out += "\">";
    out += Templates::author;
    out += "</a></h3>\n</td></tr>\n";
    // Neither acknowledgement carries "<i18n>" marks, which keeps the wording the same in every
    // language.
    out +=
        "<tr><td>This product includes software developed by the OpenSSL Project for use in "
        "the OpenSSL Toolkit (<a href=\"http://www.openssl.org/\">"
        "http://www.openssl.org/</a>)</td></tr>\n";
    out +=
        "<tr><td>This product includes cryptographic software written by Eric Young "
        "(eay@cryptsoft.com)</td></tr>\n";
    out += "</table>\n";
}

void appendTranslation(std::string& out) {
    out += "<table>\n<tr><th align=\"left\"><i18n>Translation</i18n></th></tr>\n<tr>";
    out += Status::cellOpen;
    out += "<i18n>Translator(s)</i18n>";
    out += Status::cellClose;
    out += "</tr>\n</table>\n";
}

void appendTools(std::string& out, const ToolVersions& versions) {
    // The heading is two separately translated texts with the product name between them, so a
    // dictionary has to fit its word order around the name.
    out += "<table>\n<tr><th align=\"left\"><i18n>The local</i18n> ";
    out += product::name;
    out += " <i18n>uses</i18n>\n</th></tr>\n";
    namedToolRow(out, cdrdaoHome, "cdrdao", versions.cdrdao);
    // A stand-in cdrecord (simulated drives) is no release of the real project.
    bool dummy = versions.cdrecord.find("dummy") != std::string::npos;
    // The search is case-sensitive and matches anywhere in the text: "cdrecord-dummy 2.0" links to
    // the project's own page, "Cdrecord 2.01" to cdrecordHome.
    versionToolRow(out, dummy ? Templates::projectHome : cdrecordHome, versions.cdrecord);
    namedToolRow(out, dvdRwToolsHome, "dvd+rw-tools", versions.dvdRwTools);
    namedToolRow(out, mpg123Home, "mpg123", versions.mpg123);
    namedToolRow(out, ogg123Home, "ogg123", versions.ogg123);
    namedToolRow(out, soxHome, "sox", versions.sox);
    versionToolRow(out, mkisofsHome, versions.mkisofs);
    out += "</table>\n";
}

}  // namespace

// The cdrdao field is not set and stays empty, which makes namedToolRow skip its row.
ToolVersions currentToolVersions(const Config& config) {
    ToolVersions versions;
    versions.cdrecord = copyOf(config, config.cdrecordVersion);
    versions.dvdRwTools = copyOf(config, config.growisofsVersion);
    versions.mpg123 = copyOf(config, config.mpg123Version);
    versions.ogg123 = copyOf(config, config.ogg123Version);
    versions.sox = copyOf(config, config.soxVersion);
    versions.mkisofs = copyOf(config, config.mkisofsVersion);
    return versions;
}

// Depends on nothing but the given versions and constants, so it can be called without a server.
// The parts must keep this order, since appendHead opens the elements that the last append closes.
String renderAboutPage(const ToolVersions& versions) {
    std::string out;
    // Only saves reallocations; a longer page still grows the string.
    out.reserve(4096);
    appendHead(out);
    appendTitleAndNotices(out);
    appendTranslation(out);
    appendTools(out, versions);
    out += "</body>\n</html>\n";
    StringBuffer* buffer = new StringBuffer(static_cast<int>(out.size()), 16);
    // The length is passed explicitly as an int, so the page must stay within the range of int.
    buffer->insert(0, out.data(), 0, static_cast<int>(out.size()));
    return String(buffer);
}

// The versions are read from the configuration on each call, so a later tool check shows up the
// next time the page is asked for.
String aboutPage(const PageContext& page) {
    return renderAboutPage(currentToolVersions(page.server.config()));
}
