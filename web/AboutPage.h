// The about page: the program's name and version, the maker's notice, the acknowledgements the
// OpenSSL licence asks for, the translators (from the dictionaries) and the external tools with
// the versions the tool checks found. The page is built whole; the templates then translate its
// "<i18n>" texts. Untrusted input: the version texts come from the tools' own output and are
// HTML-escaped. Failures: none.
#pragma once

#include <string>

#include "foundation/String.h"

class Config;
struct PageContext;

// The version texts the about page shows; an empty text leaves out its optional tool's row.
struct ToolVersions {
    std::string cdrdao;
    std::string cdrecord;
    std::string dvdRwTools;  // the version of growisofs
    std::string mpg123;
    std::string ogg123;
    std::string sox;
    std::string mkisofs;
};

// The versions found by the last tool checks of config. No check reports a cdrdao version, so
// its row stays out.
ToolVersions currentToolVersions(const Config& config);

// The whole "/about.html" for the given versions.
String renderAboutPage(const ToolVersions& versions);

// The whole "/about.html" with the current versions of page's server.
String aboutPage(const PageContext& page);
