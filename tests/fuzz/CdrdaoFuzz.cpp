// Fuzz target for the cdrdao output parser: the first byte chooses whether there is a medium
// record (bit 0 set: none), the rest is tool output split into lines as the line reader splits
// it. The parser never throws; progress is flagged only for the line that carried it and the
// kept error text stays bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobs/Cdrdao.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MediumRecord medium;
    MediumRecord* m = (data[0] & 1) ? nullptr : &medium;
    Cdrdao c("/bin/true", m);
    bool errorSeen = false;
    std::string line;
    auto deliver = [&]() {
        c.examineLine(line.c_str());
        bool progress = std::strncmp(line.c_str(), "Wrote", 5) == 0;
        if (!progress) require(!c.isProgressSeen());
        if (std::strncmp(line.c_str(), "ERROR: ", 7) == 0) errorSeen = true;
        require((c.getErrorText() != nullptr) == errorSeen);
        if (c.getErrorText())
            require(std::strlen(c.getErrorText()) <= static_cast<size_t>(Cdrdao::errorTextLength));
        require(medium.firstTrackIsData == 0 || medium.firstTrackIsData == 1);
        line.clear();
    };
    for (size_t i = 1; i < size; i++) {
        char ch = static_cast<char>(data[i]);
        if (ch == '\n' || ch == '\r' || ch == '\b') {
            deliver();
        } else {
            line += ch;
            if (line.size() == 4096) deliver();
        }
    }
    if (!line.empty()) deliver();
    return 0;
}
