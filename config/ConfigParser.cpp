// Reading of the configuration files: "key = value" lines, "#" comments, the keys that set
// plain fields, and per-writer keys. Untrusted input: the files' contents (lines of at most 1023
// characters; longer lines are read as several). A bad line becomes the configuration error
// (the first one only) and is skipped; reading goes on.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigLog.h"
#include "config/Integer.h"
#include "config/SystemUsers.h"
#include "foundation/Exception.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

bool isMissingOrEmpty(const char* path) {
    FILE* file = std::fopen(path, "re");
    if (!file) return true;
    bool empty = std::fgetc(file) == EOF;
    std::fclose(file);
    return empty;
}

bool is(const char* key, const char* name) {
    return strcasecmp(key, name) == 0;
}

// A per-writer key holding the writer number: "device." ... ".no".
bool isWriterNumberKey(const char* key) {
    return std::strncmp(key, "device.", 7) == 0 && std::strstr(key + 1, ".no") != nullptr;
}

// A decimal number that is the whole text; "invalid integer value" otherwise.
long wholeNumber(const char* text, long maximum) {
    if (!*text) throw new Exception("invalid integer value");
    long value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') throw new Exception("invalid integer value");
        value = value * 10 + (*p - '0');
        if (value > maximum) throw new Exception("invalid integer value");
    }
    return value;
}

}  // namespace

void Config::readFiles() {
    if (isMissingOrEmpty(configFile.cStr())) createConfigFile();
    if (isMissingOrEmpty(greetingFile.cStr())) createGreetingFile();
    if (isMissingOrEmpty(waitForCDFile.cStr())) createWaitForCDFile();

    configLog(2, temp.append("Reading config file ").append(configFile).append("..."));
    readingMainFile = true;
    readFile(configFile.cStr());

    String rootFile(configFile);
    rootFile.append("-root");
    configLog(2, temp.append("Reading root config file ").append(rootFile).append("..."));
    readingMainFile = false;
    readFile(rootFile.cStr());

    int count = getItemCount();
    for (int i = 0; i < count; i++) getItem(i)->copyFileToActive();
    refreshCachedFields();
}

void Config::readFile(const char* path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) {
        if (!readingMainFile) return;  // the root file is optional
        throw new Exception(temp.append("Cannot open the config file ").append(path));
    }
    if (readingMainFile) {
        int count = getItemCount();
        for (int i = 0; i < count; i++) {
            ConfigItem* item = getItem(i);
            item->setLine = -1;
            item->copyFileToEditor();
            item->setErrorText("");
        }
        writerCount = 0;
        highestWriterNo = 0;
    }
    char line[1024];
    String key;
    String value;
    for (int lineNumber = 1; std::fgets(line, sizeof line, file.get()); lineNumber++) {
        splitLine(line, key, value);
        if (key.length() == 0 && value.length() == 0) continue;
        try {
            handleLine(lineNumber, key.cStr(), value.cStr());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            recordLineError(path, lineNumber, key.cStr(), value.cStr(), e->getMessage());
        }
    }
}

void Config::recordLineError(const char* path, int lineNumber, const char* key, const char* value,
                             const char* text) {
    if (getErrorLevel() >= errorFatal) return;
    String message;
    message.append("Error in ").append(path).append(": line ").append(lineNumber);
    message.append(": \"").append(key).append("=").append(value).append("\": ").append(text);
    setError(errorFatal, message, String());
    configLog(1, message.cStr());
}

void Config::splitLine(const char* line, String& key, String& value) {
    key.assign("");
    value.assign("");
    if (line[0] == '#') return;
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    const char* keyStart = p;
    while (*p && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=') p++;
    std::string keyText(keyStart, p - keyStart);
    while (*p == '\t' || *p == ' ' || *p == '=') p++;
    const char* valueStart = p;
    while (*p && *p != '\n') p++;
    while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t')) p--;
    std::string valueText(valueStart, p - valueStart);
    key.assign(keyText.c_str());
    value.assign(valueText.c_str());
}

void Config::handleLine(int lineNumber, const char* key, const char* value) {
    if (is(key, "maxSpeed") || is(key, "maxVerifySpeed")) return;
    if (is(key, "maxOpenSessions") && is(value, "auto")) value = "3";
    if (ConfigItem* item = findItem(key)) {
        if (item->setLine != -1)
            throw new Exception("%s already set in line %d", key, item->setLine);
        item->setFileValueText(value);
        item->setLine = lineNumber;
        // Writer numbers of known writers count too: after a reload the next writer detected
        // must not get a number the file already gives to another one.
        if (isWriterNumberKey(key) && item->isInteger()) {
            int number = static_cast<const Integer*>(item->getFileValue())->getValue();
            if (number > highestWriterNo) highestWriterNo = number;
        }
        return;
    }
    if (std::strncmp(key, "device.", 7) == 0) {
        addWriterItem(lineNumber, key, value);
        return;
    }
    if (!handleSpecialKey(key, value)) throw new Exception("unknown symbol");
}

// A per-writer key that no writer detection has made yet: an Integer item of its own, whose
// default is 99 for a writer number (".no") and 0 otherwise.
void Config::addWriterItem(int lineNumber, const char* key, const char* value) {
    int parsed = parseInteger(value);
    bool isNumber = isWriterNumberKey(key);
    if (isNumber && parsed > highestWriterNo) highestWriterNo = parsed;
    ConfigItem* item = new ConfigItem(key, new Integer(isNumber ? 99 : 0));
    int index = addItem(item);
    item = getItem(index);
    item->setFileValue(new Integer(parsed));
    item->copyFileToActive();
    // Like any other key, a second line for it in this read is refused.
    item->setLine = lineNumber;
}

// The keys that set plain fields instead of items. Returns false for an unknown key.
bool Config::handleSpecialKey(const char* key, const char* value) {
    if (is(key, "cdrecordDevArg") || is(key, "CDwriter") || is(key, "CDwriters")) {
        configLog(2, "CDwriters line found -> ignored");
    } else if (is(key, "CDROM") || is(key, "CDROMs")) {
        configLog(2, "CDROMs line found");
    } else if (is(key, "eMailOnError")) {
        setText(eMailOnError, *value ? value : nullptr);
    } else if (is(key, "group")) {
        if (readingMainFile) return true;  // only the root file may name the group
        groupId = SystemUsers::groupId(value);
        setText(groupName, value);
        configLog(2, temp.append("group = ").append(value).append(", gid = ").append(groupId));
    } else if (is(key, "homeDir")) {
        setenv("HOME", value, 1);
    } else if (is(key, "imageFile")) {
        throw new Exception("now internal, remove line");
    } else if (is(key, "laser")) {
        laser = parseBoolean(value);
    } else if (is(key, "logRequests")) {
        if (parseBoolean(value) && logLevel <= 2)
            findItem("logLevel")->setFileValue(new Integer(3));
    } else if (is(key, "logSubProcess")) {
        if (parseBoolean(value) && logLevel <= 4)
            findItem("logLevel")->setFileValue(new Integer(5));
    } else if (is(key, "logVerbose")) {
        if (parseBoolean(value) && logLevel <= 3)
            findItem("logLevel")->setFileValue(new Integer(4));
    } else if (is(key, "maxCopies")) {
        maxCopies = static_cast<int>(wholeNumber(value, INT_MAX));
    } else if (is(key, "maxStoreMBs")) {
        throw new Exception(": use maxMBytesInSpoolDir (see RIZedezuv/config.eg)");
    } else if (is(key, "organization")) {
        setText(organization, value);
    } else if (is(key, "removeSessions")) {
        removeSessions = parseBoolean(value);
    } else if (is(key, "setuid")) {
        setuid = parseBoolean(value);
    } else if (is(key, "statusPortNo")) {
        statusPortNo = static_cast<uint16_t>(wholeNumber(value, 65535));
    } else if (is(key, "user")) {
        if (readingMainFile) return true;  // only the root file may name the user
        userId = SystemUsers::userId(value);
        setText(userName, value);
        configLog(2, temp.append("user = ").append(value).append(", uid = ").append(userId));
    } else {
        return false;
    }
    return true;
}

// An item that does not exist (yet) leaves its field as it is.
void Config::refreshCachedFields() {
    auto cached = [this](const char* name, auto& field, auto read) {
        if (findItem(name)) field = (this->*read)(name);
    };
    if (findItem("debug")) {
        const String& categories = getActiveValue("debug");
        if (!debug.equals(categories)) debug.assign(categories);
        debug.cStr();
    }
    cached("imageOnTheFly", imageOnTheFly, &Config::getActiveBoolean);
    cached("logLevel", logLevel, &Config::getActiveInt);
    cached("maxMBytesInSpoolDir", maxMBytesInSpoolDir, &Config::getActiveInt);
    cached("maxMBytesPerSession", maxMBytesPerSession, &Config::getActiveInt);
    cached("reservedMBytes", reservedMBytes, &Config::getActiveInt);
    cached("supportForm", supportForm, &Config::getActiveBoolean);
    publishSnapshot();
}
