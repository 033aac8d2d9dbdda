// The job history ring and the reading of the history file at start-up. Untrusted input: the
// user, project and result texts of a job (escaped before they go into a row) and the lines of
// the history file (read as words, at most 4095 characters a line). Failures: a missing history
// file is no error; setting lookups throw the configuration's Exception.
#include "web/History.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "foundation/Exception.h"
#include "foundation/HistoryWord.h"
#include "foundation/Log.h"
#include "foundation/Words.h"
#include "jobs/JobRecord.h"
#include "protocol/ServerContext.h"
#include "web/Templates.h"

namespace {

// The i18n marks stay in the row as they are; nothing in the ring resolves them.
const char* const cellOpen = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const cellClose = "</td>";
const char* const cellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

// Puts text into the row unchanged, so a caller passes job texts through History::escape first.
void addCell(std::string& row, const std::string& text) {
    row += cellOpen;
    row += text;
    row += cellClose;
}

// Splits at runs of blanks and tabs; the line end also ends a word.
std::vector<std::string> wordsOf(const char* line) {
    // Without a line end find_first_of gives npos, and substr then keeps the whole line.
    std::string_view text(line);
    return splitWords(text.substr(0, text.find_first_of("\n\r")));
}

// Accepts an optional leading '-' and then at least one digit; "-" alone, "+5" and "12k" are
// refused. The cast is needed because isdigit is undefined for negative char values.
bool isDecimal(const std::string& word) {
    if (word.empty()) return false;
    size_t i = word[0] == '-' ? 1 : 0;
    if (i == word.size()) return false;
    for (; i < word.size(); i++) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
}

}  // namespace

std::string History::fileWord(const std::string& text) {
    return historyWord::of(text);
}

std::string History::textOfWord(const std::string& word, bool underscores) {
    return historyWord::textOf(word, underscores);
}

namespace {
// A job that finished hands its record over without a context of its own; the row is shown as
// the settings in effect then say.
void addToRing(const char* date, const char* time, const char* user, long long kb,
               const char* result, const char* const* project) {
    // Settings are fetched anew for each job, so a changed setting applies to later rows while
    // rows already stored stay as they were built.
    ConfigSnapshotPtr settings = ServerContext::standard().settings();
    theHistory().addHistory(*settings, date, time, user, kb, result, project);
}

History* createRing() {
    setStatusHistorySink(addToRing);  // finished jobs enter the ring from now on
    return new History();
}
}  // namespace

History& theHistory() {
    // Built once, on the first call, even when several threads arrive together. It is never
    // deleted, so a job that finishes while the program exits still finds the ring.
    static History* history = createRing();
    return *history;
}

std::string History::escape(const char* text) {
    if (text == nullptr) return std::string();
    return Templates::escape(text, static_cast<int>(std::strlen(text)));
}

void History::addHistory(const ConfigSnapshot& settings, const char* date, const char* time,
                         const char* user, long long kb, const char* result,
                         const char* const* project) {
    // Both lookups can throw, so they come before the lock and before any counter changes; a
    // failure leaves the ring as it was.
    bool showUsers = settings.flag("showUsers");
    bool withProject = settings.flag("askForProjectInfo");
    std::lock_guard<std::mutex> guard(mutex);
    // Any result containing "OK" counts as a session; other jobs still get a row and a number.
    // Megabytes are rounded down per job: 1500 KB adds 1, 900 KB adds 0.
    if (result != nullptr && std::strstr(result, "OK") != nullptr) {
        count.sessionsSinceStart += 1;
        count.mbSinceStart += kb / 1024;
    }
    count.sequence += 1;
    std::string row;
    row.reserve(512);
    addCell(row, std::to_string(count.sequence));
    addCell(row, escape(date));
    addCell(row, escape(time));
    row += "<td align=\"center\" bgcolor=";
    row += cellColour;
    row += ">";
    row += showUsers ? escape(user) : std::string("<i18n>anonymous</i18n>");
    row += cellClose;
    row += "<td align=\"right\" bgcolor=";
    row += cellColour;
    row += " nowrap=\"nowrap\">";
    // 1024 is still shown as "1024 KB"; from 1025 on the division rounds down, so 2047 gives "1
    // MB".
    row += kb <= 1024 ? std::to_string(kb) + " KB" : std::to_string(kb / 1024) + " MB";
    row += cellClose;
    addCell(row, escape(result));
    if (withProject) {
        // A null project, or a null among its four texts, gives empty cells, so the number of
        // columns depends on the setting alone.
        for (int i = 0; i < 4; i++) addCell(row, escape(project != nullptr ? project[i] : ""));
    }
    // While the ring fills, dropped is 0 and the slot is stored; once full, the slot is that of
    // the oldest row. With a capacity of 3, the fourth job gets (3 + 0) % 3 = 0 and the fifth (3 +
    // 1) % 3 = 1.
    int slot = (count.stored + count.dropped) % capacity;
    rows[slot] = std::move(row);
    Entry& entry = entries[slot];
    entry.number = count.sequence;
    // The entry keeps the texts unescaped, unlike the row. Every field is assigned, because the
    // slot may still hold an older job.
    entry.date = date != nullptr ? date : "";
    entry.time = time != nullptr ? time : "";
    entry.user = showUsers ? (user != nullptr ? user : "") : "anonymous";
    entry.kb = kb;
    entry.result = result != nullptr ? result : "";
    for (int i = 0; i < 4; i++)
        entry.project[i] = withProject && project != nullptr && project[i] ? project[i] : "";
    if (count.stored < capacity) {
        count.stored++;
    } else {
        count.dropped++;
    }
}

bool History::parseLine(const char* line, FileLine& out) {
    std::vector<std::string> words = wordsOf(line);
    // Six words are the minimum because the byte count is the sixth; a refused line leaves out
    // untouched. Result and project words may be missing and are then read as empty words.
    if (words.size() < 6 || !isDecimal(words[5])) return false;
    auto word = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
    out.date = word(0);
    out.time = word(1);
    out.user = textOfWord(word(2), false);
    out.bytes = std::strtoll(words[5].c_str(), nullptr, 10);
    out.result = textOfWord(word(7), true);
    for (int i = 0; i < 4; i++) out.project[i] = textOfWord(word(8 + i), true);
    return true;
}

void History::loadHistory(const ConfigSnapshot& settings) {
    std::string path = Log::joinPath(settings.text("logDir").c_str(), "sessions");
    loadHistoryFrom(settings, path.c_str());
}

void History::loadHistoryFrom(const ConfigSnapshot& settings, const char* path) {
    FILE* file = std::fopen(path, "re");
    if (file != nullptr) {
        std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
        char line[4096];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            size_t length = std::strlen(line);
            // The rest of a longer line is not a line of its own.
            if (length == sizeof line - 1 && line[length - 1] != '\n') {
                // The first 4095 characters are still parsed as the entry; only the remainder up
                // to the line end is skipped.
                int c;
                while ((c = std::fgetc(file)) != EOF && c != '\n') {
                }
            }
            FileLine entry;
            if (!parseLine(line, entry)) continue;
            const char* project[4] = {entry.project[0].c_str(), entry.project[1].c_str(),
                                      entry.project[2].c_str(), entry.project[3].c_str()};
            // addHistory takes the mutex itself, so it must not be held here. Bytes become whole
            // kilobytes: 1536 gives 1.
            addHistory(settings, entry.date.c_str(), entry.time.c_str(), entry.user.c_str(),
                       entry.bytes / 1024, entry.result.c_str(), project);
        }
    }
    std::lock_guard<std::mutex> guard(mutex);
    // The loaded jobs were counted as sessions since the start, so their totals move to the
    // "before" counters here, also when the file is missing. The sequence is kept, and new jobs
    // continue the numbering.
    count.sessionsBefore = count.sessionsSinceStart;
    count.mbBefore = count.mbSinceStart;
    count.sessionsSinceStart = 0;
    count.mbSinceStart = 0;
}

std::vector<std::string> History::newestRows(int wanted) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    // Age 0 is the oldest row kept, so counting down gives the newest first. With a capacity of 3
    // after four jobs, age 2 is slot (2 + 1) % 3 = 0, where the fourth job went. A wanted of 0 or
    // less gives an empty list.
    for (int age = count.stored - 1; age >= 0 && static_cast<int>(out.size()) < wanted; age--) {
        out.push_back(rows[(age + count.dropped) % capacity]);
    }
    return out;
}

std::vector<History::Entry> History::newestEntries(int wanted) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Entry> out;
    for (int age = count.stored - 1; age >= 0 && static_cast<int>(out.size()) < wanted; age--) {
        // Uses the same slot formula as newestRows and must change together with it and with
        // addHistory.
        out.push_back(entries[(age + count.dropped) % capacity]);
    }
    return out;
}

History::Counters History::counters() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
}

void History::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    for (std::string& row : rows) row.clear();
    for (Entry& entry : entries) entry = Entry();
    // The sequence is reset too, so numbering starts again with the next job.
    count = Counters();
}
