// Entry points of the writer jobs for the command handlers. The jobs themselves are not built
// yet: each entry point refuses with a clear message, so a client learns that the server
// cannot do the job instead of waiting for a reply. No untrusted input except the "blank"
// command line, which is only searched for the mode words.
#include "jobs/Jobs.h"

#include <string>

#include "foundation/Exception.h"

namespace {

[[noreturn]] void notAvailable(const char* command) {
    throw new Exception("%s is not available yet", command);
}

}  // namespace

void runBurnCopyJob(Server& connection) {
    notAvailable("burnCopy");
}

void runReadImageJob(Server& connection) {
    notAvailable("readImage");
}

void runBlankJob(Server& connection, const char* commandLine) {
    notAvailable("blank");
}

const char* blankModeOf(const char* commandLine) {
    std::string line(commandLine ? commandLine : "");
    line += " ";
    static const char* const modes[] = {"all", "fast", "session"};
    for (const char* mode : modes) {
        if (line.find(std::string(" ") + mode + " ") != std::string::npos) return mode;
    }
    return "help";
}
