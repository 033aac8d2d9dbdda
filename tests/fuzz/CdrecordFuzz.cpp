// Fuzz target for the cdrecord output parser: the first byte chooses the conditions (bit 0:
// no medium record, bit 1: overburning allowed, bit 2: a multi-session medium nearly full),
// the rest is tool output, split into lines as the line reader splits it (LF, CR and backspace
// end a line; at most 4096 bytes a line). Every exception must be one the jobs know, and the
// parser's state must stay in its ranges after every line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "jobs/Cdrecord.h"
#include "tests/support/ToolOutputLines.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool known(const char* message) {
    const char* texts[] = {"can't read first writable address", "may not fit",
                           "restartWithoutMulti", "Hardware error. Try again!",
                           "Trying to use high speed medium on low speed writer."};
    for (const char* text : texts)
        if (std::strcmp(message, text) == 0) return true;
    return false;
}

bool validCode(int code) {
    return code >= -1 && code <= 255;
}

void checkState(const Cdrecord& c, const MediumRecord* m, size_t linesSeen) {
    require(validCode(c.getCurrentCommand()));
    require(validCode(c.getFirstFailedCommand()));
    require(validCode(c.getLastFailedCommand()));
    require((c.getFirstFailedCommand() == -1) == (c.getLastFailedCommand() == -1));
    require(c.getTrayState() >= -1 && c.getTrayState() <= 1);
    require(c.getLineKind() >= 0 && c.getLineKind() <= 2);
    require(c.getEstimatedFixationSeconds() >= 0 && c.getEstimatedFixationSeconds() <= 330);
    bool noFailure = c.getFirstFailedCommand() == -1 && !c.mayNotFitDetected();
    require((c.getFirstFailedText() == nullptr) == noFailure);
    if (m) require(m->writeSpeed >= 1);
    for (int code = 0; code < SenseTable::commandCount; code++) {
        const char* text = c.getCommands().text(code);
        if (text) require(std::strlen(text) <= SenseTable::descriptionPiece * linesSeen);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t options = data[0];
    MediumRecord medium;
    if (options & 4) {
        medium.totalBlocks = 359849;
        medium.freeBlocks = 20000;
        medium.remainingBlocks = 5000;
    }
    MediumRecord* m = (options & 1) ? nullptr : &medium;
    Cdrecord c("/bin/true", m);
    c.setOverburnAllowed((options & 2) ? 1 : 0);

    size_t linesSeen = 0;
    auto deliver = [&](const std::string& line) {
        linesSeen++;
        try {
            c.examineLine(line.c_str());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            require(known(e->getMessage()));
        }
        checkState(c, m, linesSeen);
    };
    riz_test::forEachToolLine(data + 1, size - 1, deliver);
    return 0;
}
