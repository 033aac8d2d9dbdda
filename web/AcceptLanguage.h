// The languages a browser accepts, from its "Accept-Language" header: up to 20 entries of a
// two-letter language, an optional two-letter country and a quality 0..100, sorted by falling
// quality (equal qualities keep the header's order). The page templates also keep here the
// language chosen for the web-start client and the modification time of the page file last
// loaded. Untrusted input: the header's words; malformed words are ignored, never an error.
#pragma once

#include <ctime>

#include "foundation/String.h"

class AcceptLanguage {
public:
    static constexpr int maxEntries = 20;

    struct Entry {
        char language[3];  // two lower-case letters
        char country[3];   // two upper-case letters, or two blanks for none
        int quality;       // 0..100

        bool hasCountry() const { return country[0] != ' '; }
    };

    AcceptLanguage();
    AcceptLanguage(const AcceptLanguage& other);
    AcceptLanguage& operator=(const AcceptLanguage& other);
    ~AcceptLanguage();

    // Offers one word of the header value (such as "de-DE" or "en;q=0.5"); a word that names
    // no language, or one beyond the 20th entry, is ignored.
    void add(const char* word);

    int getCount() const { return count; }
    const Entry& getEntry(int index) const { return entries[index]; }
    // "ll" or "ll_CC" of an entry, the form of file name suffixes.
    String suffix(int index) const;

    Entry entries[maxEntries];  // sorted by falling quality
    int count;                  // entries in use
    String language;            // language chosen for the web-start client, empty until chosen
    String country;             // its country, empty when none
    int position;               // 0 after parsing; kept for the templates
    time_t pageModified;        // modification time of the page file loaded last (0: none)

private:
    static int parseQuality(const char* rest);
};
