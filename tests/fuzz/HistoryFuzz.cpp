// Fuzz target for the job history file: arbitrary bytes as a text that the job record writes
// into one word (a user name, a result, a project text) and as a line the start-up reader takes
// apart. A written word never holds a blank, a control character or a line end, and reads back
// as the text it came from; a line either is refused or gives its words.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/JobRecord.h"
#include "web/History.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The texts the server holds are C strings: they end at the first NUL.
    std::string text = bytes.substr(0, bytes.find('\0'));

    std::string word = History::fileWord(text);
    require(!word.empty());
    for (char c : word) {
        unsigned char byte = static_cast<unsigned char>(c);
        require(byte > 32 && byte != 127);
    }
    std::string back = History::textOfWord(word, true);
    std::string expected = text;
    for (char& c : expected) {
        if (c == '_') c = ' ';
    }
    if (expected == " ") expected.clear();  // the word "_" alone is the empty text
    require(back == expected);

    // The whole line the job record writes with the text in every free word reads back with
    // the text in its places, however many blanks or line feeds it holds.
    JobRecordInputs in;
    in.userId = text;
    in.result = text;
    in.kind = "S";
    in.askForProjectInfo = true;
    for (std::string& project : in.project) project = text;
    std::string line = historyLine(in);
    require(line.find('\n') == line.size() - 1);
    History::FileLine read;
    require(History::parseLine(line.c_str(), read));
    std::string user = text.empty() ? "_" : text;
    for (char& c : user) {
        if (c == ' ') c = '_';
    }
    require(read.user == user);
    require(read.result == expected);
    for (const std::string& project : read.project) require(project == expected);

    // Any bytes as a line of the file: refused, or taken apart without harm.
    History::parseLine(bytes.c_str(), read);
    return 0;
}
