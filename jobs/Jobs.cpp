// The mode word of a "blank" command line. The jobs themselves live in their own files
// (BurnJob, ImageJob, Copy, ReadImage, Blank). Untrusted input: the "blank" command
// line, which is only searched for the mode words.
#include "jobs/Jobs.h"

#include <string>

const char* blankModeOf(const char* commandLine) {
    std::string line(commandLine ? commandLine : "");
    line += " ";
    static const char* const modes[] = {"all", "fast", "session"};
    for (const char* mode : modes) {
        if (line.find(std::string(" ") + mode + " ") != std::string::npos) return mode;
    }
    return "help";
}
