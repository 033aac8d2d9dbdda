// Tokenizer of the `devices` setting (see DevicesList.h for the notation and the rules).
// Untrusted input: the setting's text; tokens are copied, never interpreted. Never fails.
#include "config/DevicesList.h"

#include <cstring>
#include <string>

namespace {

bool isDelimiter(char c, const char* delimiters) {
    return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

}  // namespace

bool nextDeviceToken(const char* text, int& position, const char* delimiters, String& token) {
    int length = static_cast<int>(std::strlen(text));
    if (position > length) position = length;
    while (position < length && isDelimiter(text[position], delimiters)) position++;
    int start = position;
    while (position < length && !isDelimiter(text[position], delimiters)) position++;
    if (position == start) return false;
    token.assign(std::string(text + start, position - start).c_str());
    return true;
}

std::vector<DeviceEntry> parseDevicesList(const char* text) {
    std::vector<DeviceEntry> entries;
    if (!text) return entries;
    int position = 0;
    for (;;) {
        DeviceEntry entry;
        if (!nextDeviceToken(text, position, " )(;", entry.device)) break;
        if (entry.device.equals(",") && !nextDeviceToken(text, position, " (;", entry.device))
            break;
        if (!nextDeviceToken(text, position, " ;)", entry.rawDevice)) break;
        entries.push_back(entry);
    }
    return entries;
}
