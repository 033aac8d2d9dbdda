// Fuzz target for the accounts file reader: arbitrary bytes as the file's text. Every record
// read must be well formed (non-empty id and hash, no field separator or line end inside a
// field, fields within one line piece), removing an id must leave no line of it, replacing an
// id that is absent must change nothing, and normalised fields must be safe to write.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/Accounts.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool checkRecord(const AccountRecord& record, void* context) {
    const char* fields[] = {record.id.cStr(), record.hash.cStr(), record.extra.cStr()};
    size_t total = 0;
    for (const char* field : fields) {
        require(std::strchr(field, ':') == nullptr);
        require(std::strchr(field, '\n') == nullptr);
        total += std::strlen(field);
    }
    require(record.id.length() > 0 && record.hash.length() > 0);
    require(total <= static_cast<size_t>(Accounts::maxLinePiece));
    ++*static_cast<int*>(context);
    return true;
}

bool lineStartsWith(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (text.compare(at + 1, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int records = 0;
    Accounts::forEachRecord(text, checkRecord, &records);
    require(records <= static_cast<int>(size / 4 + 1));

    // The id to replace: the bytes before the first ":" (or the whole first line).
    size_t cut = text.find_first_of(":\n");
    std::string id = text.substr(0, cut == std::string::npos ? text.size() : cut);
    if (id.find('\0') != std::string::npos || id.empty()) return 0;
    std::string prefix = id + ":";

    std::string removed = Accounts::replaceLines(text, id.c_str(), "");
    require(removed.size() <= text.size());
    require(!lineStartsWith(removed, prefix));
    if (!lineStartsWith(text, prefix)) {
        require(Accounts::replaceLines(text, id.c_str(), "x:y:z\n") == text);
    }

    String normalized = Accounts::normalizeField(id.c_str());
    require(static_cast<size_t>(normalized.length()) == id.size());
    for (const char* p = normalized.cStr(); *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        require(c != ':' && c >= 32 && c != 127);
    }
    return 0;
}
