// Path helpers of the configuration. Untrusted input: none (paths from the environment and the
// configuration file, used as they are). Cannot fail.
#include "config/ConfigPaths.h"

#include <cstring>
#include <string>

#include "foundation/PathJoin.h"

String withoutTrailingSlashes(const char* path) {
    std::string text = path ? path : "";
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return String(text.c_str());
}

String joinPath(const char* dir, const char* name) {
    return withoutTrailingSlashes(paths::join(dir ? dir : "", name ? name : "").c_str());
}
