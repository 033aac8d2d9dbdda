// Dictionaries and the translation of pages. Untrusted input: none; the dictionaries and pages
// are files of the installation. A missing dictionary is skipped; nothing here throws.
#include "web/Translate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/MessageText.h"
#include "foundation/PathJoin.h"
#include "foundation/StringBuffer.h"
#include "web/AcceptLanguage.h"

namespace {
bool readWholeFile(const char* path, std::string& text) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[8192];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

String bytesToString(const std::string& bytes) {
    StringBuffer* buffer = new StringBuffer(static_cast<int>(bytes.size()), 16);
    buffer->insert(0, bytes.data(), 0, static_cast<int>(bytes.size()));
    return String(buffer);
}

std::string stringBytes(const String& text) {
    return std::string(text.cStr(), text.length());
}

void translateTexts(const std::vector<const Dictionary*>& dictionaries, std::string& page);

// A room that has grown beyond this is given back after its page was translated.
constexpr size_t maxKeptRoom = 256 * 1024;

// Dictionaries are read once and kept while their file stays the same (same inode, size and
// modification time), so a busy status page does not read every dictionary per request.
struct CachedDictionary {
    ino_t inode;
    off_t size;
    struct timespec modified;
    std::shared_ptr<const Dictionary> dictionary;
};

std::mutex cacheLock;
std::map<std::string, CachedDictionary>& dictionaryCache() {
    static auto* cache = new std::map<std::string, CachedDictionary>;  // never destroyed
    return *cache;
}

bool sameFile(const CachedDictionary& cached, const struct stat& st) {
    return cached.inode == st.st_ino && cached.size == st.st_size &&
           cached.modified.tv_sec == st.st_mtim.tv_sec &&
           cached.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The dictionary of the file at path from the shared cache, read when it is not there.
std::shared_ptr<const Dictionary> sharedDictionaryAt(const std::string& path,
                                                     const struct stat& st) {
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        auto found = dictionaryCache().find(path);
        if (found != dictionaryCache().end() && sameFile(found->second, st))
            return found->second.dictionary;
    }
    auto dictionary = std::make_shared<Dictionary>();
    if (!dictionary->load(path.c_str())) return nullptr;
    std::lock_guard<std::mutex> guard(cacheLock);
    dictionaryCache()[path] = CachedDictionary{st.st_ino, st.st_size, st.st_mtim, dictionary};
    return dictionary;
}

// Dictionaries a thread found in the shared cache, each held through a reference count of the
// thread's own: every page would otherwise take the cache's lock and change the dictionary's
// shared count, and the connection threads of all cores would wait for each other there.
constexpr size_t maxThreadDictionaries = 32;

std::map<std::string, CachedDictionary>& threadDictionaries() {
    thread_local std::map<std::string, CachedDictionary> own;
    return own;
}

// The dictionary of the file at path, or null when there is none.
std::shared_ptr<const Dictionary> dictionaryAt(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto& own = threadDictionaries();
    auto found = own.find(path);
    if (found != own.end() && sameFile(found->second, st)) return found->second.dictionary;
    std::shared_ptr<const Dictionary> shared = sharedDictionaryAt(path, st);
    if (!shared) return nullptr;
    const Dictionary* entries = shared.get();
    std::shared_ptr<const Dictionary> mine(entries, [held = std::move(shared)](const Dictionary*) {});
    if (own.size() >= maxThreadDictionaries) own.clear();
    own[path] = CachedDictionary{st.st_ino, st.st_size, st.st_mtim, mine};
    return mine;
}

}  // namespace

// ---- dictionaries --------------------------------------------------------------------------

bool Dictionary::load(const char* path) {
    entries.clear();
    std::string text;
    if (!readWholeFile(path, text)) return false;
    parse(text);
    return true;
}

void Dictionary::parse(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        // One logical line: physical lines joined while they end with a backslash.
        std::string line;
        for (;;) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            size_t stop = end;
            if (stop > at && text[stop - 1] == '\r') stop--;
            bool continued = stop > at && text[stop - 1] == '\\';
            line.append(text, at, (continued ? stop - 1 : stop) - at);
            at = end + 1;
            if (!continued || at >= text.size()) break;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        size_t keyEnd = equals;
        while (keyEnd > 0 && isBlank(line[keyEnd - 1])) keyEnd--;
        if (keyEnd == 0) continue;
        size_t valueStart = equals + 1;
        while (valueStart < line.size() && isBlank(line[valueStart])) valueStart++;
        entries.emplace(line.substr(0, keyEnd), line.substr(valueStart));
    }
}

const std::string* Dictionary::lookup(const std::string& key) const {
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

// ---- translation ---------------------------------------------------------------------------

void Translate::translate(const AcceptLanguage& languages, std::string& page,
                          const std::string& httpDir) {
    std::vector<std::shared_ptr<const Dictionary>> found;
    for (int i = 0; i < languages.getCount(); i++) {
        String suffix = languages.suffix(i);
        if (auto dictionary =
                dictionaryAt(paths::join(httpDir, std::string("messages_") + suffix.cStr())))
            found.push_back(dictionary);
        // English without a country is the last language asked for.
        if (suffix.equals("en")) break;
    }
    if (auto fallback = dictionaryAt(paths::join(httpDir, "messages"))) found.push_back(fallback);
    std::vector<const Dictionary*> dictionaries;
    for (const auto& dictionary : found) dictionaries.push_back(dictionary.get());
    translateTexts(dictionaries, page);
}

String Translate::translate(const AcceptLanguage& languages, const String& page,
                            const std::string& httpDir) {
    std::string text = stringBytes(page);
    translate(languages, text, httpDir);
    return bytesToString(text);
}

void Translate::translateWith(const Dictionary* dictionaries, int count, std::string& page) {
    std::vector<const Dictionary*> pointers;
    for (int d = 0; d < count; d++) pointers.push_back(&dictionaries[d]);
    translateTexts(pointers, page);
}

namespace {
void translateTexts(const std::vector<const Dictionary*>& dictionaries, std::string& page) {
    static const char open[] = "<i18n>";
    static const char close[] = "</i18n>";
    const size_t openLength = sizeof open - 1;
    const size_t closeLength = sizeof close - 1;
    if (page.find(open) == std::string::npos) return;
    // The translated page is built in a room the thread keeps: a page is larger than what the
    // allocator keeps per thread, and its arenas are shared by the connection threads.
    thread_local std::string room;
    std::string& out = room;
    out.clear();
    out.reserve(page.size() + page.size() / 4);
    size_t from = 0;
    for (int n = 0; n < Translate::maxTexts; n++) {
        size_t start = page.find(open, from);
        if (start == std::string::npos) break;
        out.append(page, from, start - from);
        size_t keyStart = start + openLength;
        size_t end = page.find(close, keyStart);
        if (end == std::string::npos) {  // the tag is dropped, the rest stays as it is
            from = keyStart;
            break;
        }
        std::string key = page.substr(keyStart, end - keyStart);
        const std::string* value = nullptr;
        for (size_t d = 0; d < dictionaries.size() && !value; d++)
            value = dictionaries[d]->lookup(key);
        out.append(value ? *value : key);
        from = end + closeLength;
    }
    out.append(page, from, std::string::npos);
    page.swap(out);
    if (out.capacity() > maxKeptRoom) std::string().swap(out);
}

}  // namespace

String Translate::outdatedNotice(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return "";
    std::string base(name, static_cast<size_t>(dot - name));
    return String(temp.append("\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n")
                      .append("<tr><td><b><i18n>Translation outdated</i18n>")
                      .append(". <i18n>Compare with the</i18n> <a href=\"")
                      .append(base.c_str())
                      .append("_en")
                      .append(dot)
                      .append("\"><i18n>original</i18n></a></td></tr>\n")
                      .append("</table>\n"));
}
