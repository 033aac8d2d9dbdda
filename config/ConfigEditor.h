// The configuration side of the web editor: applying a submitted configuration form to the
// items' editor values (with the check and change of the editor password), and writing the file
// values back into the configuration file while keeping its comments, blank lines, the lines of
// other keys and their order. Untrusted input: the decoded form body of a web client; it can
// only set item values after the password check, and it never reaches a shell or a path
// directly. Failures are thrown as Exception with the texts named below.
//
// Threads: the web side serialises submits with its editor lock; nothing here takes a lock of
// its own. Active values are never touched (they change at the next reload).
#pragma once

#include <string>

#include "foundation/Exception.h"

class Config;
class String;

class ConfigEditor {
public:
    // The failure text of a wrong password ("Invalid password").
    static const char invalidPasswordText[];
    // The form's password is wrong (text invalidPasswordText).
    class InvalidPassword : public Exception {
    public:
        InvalidPassword() : Exception("%s", invalidPasswordText) {}
    };

    // The fields of a decoded configuration form, one "name=value" per line.
    //  - Every field naming an item sets that item's editor value (Boolean and Integer items
    //    are parsed; a bad value throws the parse error, nothing is saved then).
    //  - "password" is the current password typed into the form. Unless it is the editor
    //    password, the item's note becomes a red "Invalid password" and "Invalid password" is
    //    thrown (the editor values stay so the page can show them again).
    //  - "newPassword"/"newPassword2": when either is not empty the password is to change; if
    //    they differ the note becomes a red "Do not match" and "Do not match" is thrown,
    //    otherwise the new password is stored (setPassword).
    // Then every item's editor value becomes its file value; from three item fields on the
    // configuration file is rewritten (saveConfigFile); and the configuration error "Reload
    // config pending" (level 95) tells the administrator that a reload is due.
    static void applyEditorForm(Config& config, const String& body);

    // Writes the items' file values into the configuration file (rewriteConfigText), replacing
    // it atomically. Throws "Cannot open " + path or "Cannot write " + path.
    static void saveConfigFile(Config& config);

    // The configuration file text after saving the file values of config into text: a line
    // that sets an item (recognised as the parser reads it: any spacing, any letter case) is
    // replaced in place by name=value, and later lines setting the same item are dropped; a
    // missing item whose value differs from its default replaces a commented-out "#name" line
    // or is appended. Per-writer items ("device.") are saved after all others: their lines
    // move to the end and vanish when they hold their default, so a second save changes
    // nothing. "cdrecordWantsTAO", "gracetime" and "password" are never written.
    static std::string rewriteConfigText(const Config& config, const std::string& text);

    // Number of item fields from which a submit rewrites the configuration file.
    static constexpr int minimumFieldsToSave = 3;
};
