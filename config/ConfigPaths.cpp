// Path helpers of the configuration. Untrusted input: none (paths from the environment and the
// configuration file, used as they are). Cannot fail.
#include "config/ConfigPaths.h"

#include <cstring>
#include <string>

String withoutTrailingSlashes(const char* path) {
    std::string text = path ? path : "";
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return String(text.c_str());
}

String joinPath(const char* dir, const char* name) {
    std::string text = withoutTrailingSlashes(dir).cStr();
    if (text != "/") text += "/";
    text += name ? name : "";
    return withoutTrailingSlashes(text.c_str());
}
