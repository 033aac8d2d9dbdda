// The configuration form and the rewriting of the configuration file. Untrusted input: the
// decoded form body (from a web client; only item values are taken from it, after the password
// check) and the existing configuration file (only split into lines and compared). A value can
// never start a new line of the file: the form's fields end at line feeds. Failures throw an
// Exception: the parse errors of a value, "Invalid password", "Do not match", "Cannot open ",
// "Cannot write " and the password file's own failure.
#include "config/ConfigEditor.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/String.h"

const char ConfigEditor::invalidPasswordText[] = "Invalid password";

namespace {

const char invalidPasswordNote[] = "<font color=\"#FF0000\">Invalid password</font>";
const char noMatchNote[] = "<font color=\"#FF0000\">Do not match</font>";

// ---- the form ---------------------------------------------------------------------------

struct FormField {
    std::string name;
    std::string value;
};

bool isFieldBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits the body into its fields: blanks and line feeds before a name are skipped, the name
// runs to a line feed, blank or "="; after optional blanks "=" must follow, and the value runs
// to the end of the line. A name without "=" is dropped together with the rest of its line.
std::vector<FormField> readFields(const char* body, size_t length) {
    std::vector<FormField> fields;
    size_t p = 0;
    while (p < length) {
        while (p < length && (body[p] == '\n' || isFieldBlank(body[p]))) p++;
        if (p >= length) break;
        size_t nameStart = p;
        while (p < length && body[p] != '\n' && !isFieldBlank(body[p]) && body[p] != '=') p++;
        std::string name(body + nameStart, p - nameStart);
        while (p < length && isFieldBlank(body[p])) p++;
        if (p >= length || body[p] != '=') {
            while (p < length && body[p] != '\n') p++;
            continue;
        }
        p++;
        size_t valueStart = p;
        while (p < length && body[p] != '\n') p++;
        fields.push_back({name, std::string(body + valueStart, p - valueStart)});
    }
    return fields;
}

const String& editorText(const ConfigItem& item) {
    return *static_cast<const String*>(item.getEditorValue());
}

ConfigItem& passwordItem(Config& config) {
    ConfigItem* item = config.findItem("password");
    if (!item) throw new Exception("password does not exist");
    return *item;
}

// ---- the file ---------------------------------------------------------------------------

bool isNeverWritten(const String& name) {
    return name.equals("cdrecordWantsTAO") || name.equals("gracetime") || name.equals("password");
}

bool isPerWriter(const String& name) {
    return name.startsWith("device.");
}

// The key a line sets, read as the parser reads it; empty for comments and blank lines.
std::string keyOfLine(const std::string& line) {
    String key;
    String value;
    Config::splitLine(line.c_str(), key, value);
    return key.cStr();
}

// Whether line is the commented-out form "#" + name of an item: the name right behind the "#"
// and ending there (so "#spoolDirOld" is no line of spoolDir).
bool isCommentedLine(const std::string& line, const String& name) {
    size_t n = static_cast<size_t>(name.length());
    if (line.size() < n + 1 || line[0] != '#') return false;
    if (line.compare(1, n, name.cStr()) != 0) return false;
    if (line.size() == n + 1) return true;
    char next = line[n + 1];
    return next == ' ' || next == '\t' || next == '=';
}

// The file's lines with the key each one sets, kept together so that replacing a line also
// keeps its key right.
class ConfigLines {
public:
    explicit ConfigLines(const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            add(text.substr(start, end - start));
            start = end + 1;
        }
    }

    // Index of the first line that sets name (any letter case), from `from` on; -1 for none.
    int findSetting(const String& name, size_t from = 0) const {
        for (size_t i = from; i < lines.size(); i++) {
            if (!keys[i].empty() && strcasecmp(keys[i].c_str(), name.cStr()) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }
    int findCommented(const String& name) const {
        for (size_t i = 0; i < lines.size(); i++) {
            if (isCommentedLine(lines[i], name)) return static_cast<int>(i);
        }
        return -1;
    }
    // Removes the lines after `first` that set name too: the parser would reject them.
    void removeLaterSettings(const String& name, int first) {
        int i;
        while ((i = findSetting(name, static_cast<size_t>(first) + 1)) >= 0) remove(i);
    }
    void replace(int index, const std::string& line) {
        lines[index] = line;
        keys[index] = keyOfLine(line);
    }
    void remove(int index) {
        lines.erase(lines.begin() + index);
        keys.erase(keys.begin() + index);
    }
    void add(const std::string& line) {
        lines.push_back(line);
        keys.push_back(keyOfLine(line));
    }

    std::string text() const {
        size_t size = 0;
        for (const std::string& line : lines) size += line.size() + 1;
        std::string out;
        out.reserve(size);
        for (const std::string& line : lines) out.append(line).append("\n");
        return out;
    }

private:
    std::vector<std::string> lines;  // without their line feeds
    std::vector<std::string> keys;   // the key each line sets, "" for none
};

void saveItem(ConfigLines& lines, const ConfigItem& item) {
    const String& name = item.getName();
    std::unique_ptr<String> value(ConfigItem::formatValue(item.getFileValue()));
    std::string line = std::string(name.cStr()) + "=" + value->cStr();
    bool isDefault = ConfigItem::sameValue(item.getFileValue(), item.getDefaultValue());

    int found = lines.findSetting(name);
    if (found >= 0) {
        lines.removeLaterSettings(name, found);
        if (!isPerWriter(name)) {
            lines.replace(found, line);
            return;
        }
        // Per-writer lines collect at the end of the file and vanish at their default.
        lines.remove(found);
        if (!isDefault) lines.add(line);
        return;
    }
    if (isDefault) return;
    // A per-writer line goes to the end like every other one, never into a comment's place.
    int commented = isPerWriter(name) ? -1 : lines.findCommented(name);
    if (commented >= 0)
        lines.replace(commented, line);
    else
        lines.add(line);
}

std::string readWholeFile(const char* path) {
    FILE* file = std::fopen(path, "re");
    if (!file) throw new Exception(temp.append("Cannot open ").append(path));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    std::string text;
    char block[8192];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, n);
    if (std::ferror(file)) throw new Exception(temp.append("Cannot open ").append(path));
    return text;
}

}  // namespace

void ConfigEditor::applyEditorForm(Config& config, const String& body) {
    std::vector<FormField> fields = readFields(body.cStr(), std::strlen(body.cStr()));
    std::string newPassword, newPassword2;
    int itemFields = 0;
    for (const FormField& field : fields) {
        if (field.name == "newPassword") {
            newPassword = field.value;
        } else if (field.name == "newPassword2") {
            newPassword2 = field.value;
        } else if (ConfigItem* item = config.findItem(field.name.c_str())) {
            item->setEditorValueText(field.value.c_str());
            itemFields++;
        }
    }

    ConfigItem& password = passwordItem(config);
    if (!config.checkPassword(editorText(password).cStr())) {
        password.setErrorText(invalidPasswordNote);
        throw new InvalidPassword();
    }
    // Forms always carry both fields; only a typed new password is a change, so that an empty
    // one can never open the editor to everybody.
    if (!newPassword.empty() || !newPassword2.empty()) {
        if (newPassword != newPassword2) {
            password.setErrorText(noMatchNote);
            throw new Exception("Do not match");
        }
        config.setPassword(newPassword.c_str());
        password.setEditorValueText(newPassword.c_str());
    }

    int count = config.getItemCount();
    for (int i = 0; i < count; i++) config.getItem(i)->copyEditorToFile();
    if (itemFields >= minimumFieldsToSave) saveConfigFile(config);
    config.setError(Config::errorPending, "Reload config pending",
                    "Close all connections to RIZedezuv!");
}

std::string ConfigEditor::rewriteConfigText(const Config& config, const std::string& text) {
    ConfigLines lines(text);
    int count = config.getItemCount();
    // Per-writer items last, so that their lines stay behind every line appended for an
    // ordinary item and the next save finds the file in the same order.
    for (bool perWriter : {false, true}) {
        for (int i = 0; i < count; i++) {
            const ConfigItem* item = config.getItem(i);
            if (isNeverWritten(item->getName()) || isPerWriter(item->getName()) != perWriter)
                continue;
            saveItem(lines, *item);
        }
    }
    return lines.text();
}

void ConfigEditor::saveConfigFile(Config& config) {
    const char* path = config.configFile.cStr();
    std::string text = readWholeFile(path);
    std::string saved = rewriteConfigText(config, text);
    if (AtomicFile::replace(path, saved.data(), saved.size()) != 0)
        throw new Exception(temp.append("Cannot write ").append(path));
}
