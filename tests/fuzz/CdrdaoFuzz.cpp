// Fuzz target for the cdrdao output parser: the first byte chooses whether there is a medium
// record (bit 0 set: none), the rest is tool output split into lines as the line reader splits
// it. The parser never throws; progress is flagged only for the line that carried it and the
// kept error text stays bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobs/Cdrdao.h"
#include "tests/support/ToolOutputLines.h"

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
    auto deliver = [&](const std::string& line) {
        c.examineLine(line.c_str());
        bool progress = std::strncmp(line.c_str(), "Wrote", 5) == 0;
        if (!progress) require(!c.isProgressSeen());
        if (std::strncmp(line.c_str(), "ERROR: ", 7) == 0) errorSeen = true;
        require((c.getErrorText() != nullptr) == errorSeen);
        if (c.getErrorText())
            require(std::strlen(c.getErrorText()) <= static_cast<size_t>(Cdrdao::errorTextLength));
        require(medium.firstTrackIsData == 0 || medium.firstTrackIsData == 1);
    };
    riz_test::forEachToolLine(data + 1, size - 1, deliver);
    return 0;
}
