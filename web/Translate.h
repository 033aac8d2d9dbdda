// Translation of the web pages: the texts between "<i18n>" and "</i18n>" are looked up in the
// dictionaries of the accepted languages ("messages_ll", "messages_ll_CC", then "messages",
// all directly in the setting `httpDir`). A dictionary line is key, optional blanks, "=",
// optional blanks and the value up to the end of the line; a backslash at the end of a line
// continues the value on the next one. A dictionary is read once and kept while its file stays
// unchanged. Also the notice for a translation older than its English master. Untrusted input: none
// (pages and dictionaries are the installation's files).
#pragma once

#include <map>
#include <string>

#include "foundation/String.h"

class AcceptLanguage;

class Dictionary {
public:
    // Reads the file; false (and an empty dictionary) when it cannot be read.
    bool load(const char* path);
    // Takes the lines of a dictionary's text; for a key given twice the first line counts.
    void parse(const std::string& text);
    // The value for key, or null.
    const std::string* lookup(const std::string& key) const;
    bool empty() const { return entries.empty(); }

private:
    std::map<std::string, std::string> entries;
};

class Translate {
public:
    static constexpr int maxTexts = 1000;  // translated texts per page at most

    // Replaces every "<i18n>key</i18n>" (up to 1000 of them) by the value of the first
    // dictionary that has the key; a key no dictionary has stays, without its tags. An
    // "<i18n>" without a closing tag is removed and ends the translation. The dictionaries are
    // the files "messages_ll[_CC]" of the accepted languages and "messages" below httpDir.
    static void translate(const AcceptLanguage& languages, std::string& page,
                          const std::string& httpDir);
    static String translate(const AcceptLanguage& languages, const String& page,
                            const std::string& httpDir);
    // The same with the dictionaries already loaded, in the order they are asked.
    static void translateWith(const Dictionary* dictionaries, int count, std::string& page);

    // The red box telling that a page's translation is older than its master file (path is
    // the master's), with a link to the master's "_en" name; "" when its file name has no '.'
    // after the first character.
    static String outdatedNotice(const char* path);
};
