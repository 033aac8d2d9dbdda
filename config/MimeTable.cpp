// MIME table lookup and loading. Untrusted input: the file name being served (from a web
// request) and the mime.types file; the lookup only reads within the table text, so any name
// gives a type, at worst the default. A table that cannot be read throws "Cannot open " + path.
#include "config/MimeTable.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigPaths.h"
#include "foundation/Exception.h"

namespace {

const char* const defaultType = "application/octet-stream";

bool isSeparator(char c) {
    return c == ' ' || c == '\t';
}

bool endsExtension(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The type of the line that holds position `at` of the table.
String typeOfLineAt(const char* table, const char* at) {
    const char* start = at;
    while (start > table && start[-1] != '\n') start--;
    size_t length = std::strcspn(start, " \t\r\n");
    return String(std::string(start, length).c_str());
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

String mimeTypeIn(const char* table, const char* fileName) {
    const char* dot = std::strrchr(fileName, '.');
    if (!dot || !dot[1] || !table || !*table) return String(defaultType);
    const char* extension = dot + 1;
    size_t length = std::strlen(extension);
    for (const char* at = std::strstr(table + 1, extension); at;
         at = std::strstr(at + 1, extension)) {
        if (isSeparator(at[-1]) && endsExtension(at[length])) return typeOfLineAt(table, at);
    }
    return String(defaultType);
}

String Config::getMimeType(const char* fileName) const {
    const std::string* table = mimeTypes.load(std::memory_order_acquire);
    return mimeTypeIn(table ? table->c_str() : "", fileName ? fileName : "");
}

void Config::readMimeTypes() {
    String path = joinPath(configDir.cStr(), "mime.types");
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.cStr(), "re"));
    if (!file) throw new Exception(temp.append("Cannot open ").append(path));
    std::string text;
    char piece[4096];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, file.get())) > 0) text.append(piece, got);
    // A NUL byte would end the table early; the lookup treats the text as one C string.
    text.resize(std::strlen(text.c_str()));
    setMimeTypes(std::move(text));
}

void Config::setMimeTypes(std::string text) {
    const std::string* table = new std::string(std::move(text));
    std::lock_guard<std::mutex> guard(mimeLock);
    const std::string* replaced = mimeTypes.exchange(table, std::memory_order_acq_rel);
    if (replaced) retiredMimeTypes.push_back(replaced);
}
