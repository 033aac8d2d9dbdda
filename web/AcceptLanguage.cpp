// Parses the words of an "Accept-Language" header into a list sorted by quality. Untrusted
// input: every word comes from the browser; only ASCII letters are taken as language and
// country, qualities are read from at most two digits, and the list never grows beyond 20.
#include "web/AcceptLanguage.h"

#include <cstring>

#include "foundation/Log.h"

namespace {
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

AcceptLanguage::AcceptLanguage() : entries(), count(0), position(0), pageModified(0) {
    theLog().debug("AcceptLanguage", "()");
}

AcceptLanguage::AcceptLanguage(const AcceptLanguage& other)
    : count(0), position(0), pageModified(0) {
    *this = other;
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
    theLog().debug("AcceptLanguage", "operator=");
    if (this == &other) return *this;
    std::memcpy(entries, other.entries, sizeof entries);
    count = other.count;
    language = other.language;
    country = other.country;
    position = other.position;
    pageModified = other.pageModified;
    return *this;
}

AcceptLanguage::~AcceptLanguage() {
    theLog().debug("AcceptLanguage", "~() count = %d", count);
}

// ";q=" has been seen: zeros are skipped; ".d" or ".dd" gives the value in percent, a value of
// zeros only gives 0, anything else (q=1, q=1.000) counts as full quality.
int AcceptLanguage::parseQuality(const char* rest) {
    if (std::strncmp(rest, ";q=", 3) != 0) return 100;
    const char* p = rest + 3;
    int zeros = 0;
    while (*p == '0') {
        p++;
        zeros++;
    }
    if (p[0] == '.' && isDigit(p[1])) {
        int quality = 10 * (p[1] - '0');
        if (isDigit(p[2])) quality += p[2] - '0';
        return quality;
    }
    if (zeros > 0 && (*p == '\0' || *p == '.')) return 0;
    return 100;
}

void AcceptLanguage::add(const char* word) {
    size_t length = std::strlen(word);
    if (count >= maxEntries || length < 2 || !isLetter(word[0]) || !isLetter(word[1])) return;
    Entry entry;
    entry.language[0] = lower(word[0]);
    entry.language[1] = lower(word[1]);
    entry.language[2] = '\0';
    const char* rest;
    if (length > 4 && (word[2] == '-' || word[2] == '_')) {
        if (!isLetter(word[3]) || !isLetter(word[4])) return;
        entry.country[0] = upper(word[3]);
        entry.country[1] = upper(word[4]);
        rest = word + 5;
    } else {
        entry.country[0] = entry.country[1] = ' ';
        rest = word + 2;
    }
    entry.country[2] = '\0';
    entry.quality = parseQuality(rest);

    int at = 0;
    while (at < count && entries[at].quality >= entry.quality) at++;
    std::memmove(&entries[at + 1], &entries[at], (count - at) * sizeof(Entry));
    entries[at] = entry;
    count++;
    theLog().debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
                   entry.country[0], entry.country[1], entry.quality);
}

String AcceptLanguage::suffix(int index) const {
    const Entry& entry = entries[index];
    String text(entry.language);
    if (entry.hasCountry()) text.append('_').append(entry.country);
    return text;
}
