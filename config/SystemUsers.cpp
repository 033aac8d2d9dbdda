// User and group lookups in /etc/passwd and /etc/group. Untrusted input: the files' lines (at
// most 1023 characters count; the rest of a longer line is skipped); a malformed line simply
// matches nothing. Unknown names throw; unknown numbers give their decimal text.
#include "config/SystemUsers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Exception.h"

namespace {

const char* const passwdPath = "/etc/passwd";
const char* const groupPath = "/etc/group";

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// Field `index` of a ":"-separated line (without the line end), or "" when it has fewer fields.
std::string field(const char* line, int index) {
    const char* start = line;
    for (int i = 0; i < index; i++) {
        start = std::strchr(start, ':');
        if (!start) return std::string();
        start++;
    }
    size_t length = std::strcspn(start, ":\n");
    return std::string(start, length);
}

// Searches the file for a line whose field `keyField` equals `key`; returns field `wantedField`
// of that line in `result`.
bool lookUp(const char* path, int keyField, const std::string& key, int wantedField,
            std::string& result) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
    if (!file) return false;
    char line[1024];
    bool atLineStart = true;
    while (fgets(line, sizeof line, file.get())) {
        // The rest of an overlong line is not an entry of its own.
        bool piece = !atLineStart;
        atLineStart = std::strchr(line, '\n') != nullptr;
        if (piece) continue;
        if (field(line, keyField) == key) {
            result = field(line, wantedField);
            return true;
        }
    }
    return false;
}

int idOf(const char* path, const char* name, const char* unknownText) {
    std::string number;
    if (!name || !*name || !lookUp(path, 0, name, 2, number) || number.empty())
        throw new Exception("%s%s", unknownText, name ? name : "");
    return std::atoi(number.c_str());
}

String nameOf(const char* path, int id) {
    std::string key = std::to_string(id);
    std::string name;
    if (lookUp(path, 2, key, 0, name)) return String(name.c_str());
    return String(key.c_str());
}

}  // namespace

int SystemUsers::groupId(const char* name) {
    return idOf(groupPath, name, "Unknown group: ");
}

String SystemUsers::groupName(int id) {
    return nameOf(groupPath, id);
}

int SystemUsers::userId(const char* name) {
    return idOf(passwdPath, name, "Unknown user: ");
}

String SystemUsers::userName(int id) {
    return nameOf(passwdPath, id);
}
