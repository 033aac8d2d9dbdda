// Path component sanitising for names built from client words (user ids of anonymous clients,
// session and project names). Cannot fail.
#include "foundation/SafePathComponent.h"

#include <cstring>
#include <string>

String safePathComponent(const char* name) {
    std::string safe(name ? name : "");
    if (safe.empty() || safe == "." || safe == "..") {
        return String(std::string(safe.empty() ? 1 : safe.size(), '_').c_str());
    }
    for (char& c : safe) {
        if (c == '/') c = '_';
    }
    return String(safe.c_str());
}
