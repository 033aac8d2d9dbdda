// The budget of saved unknown-command lines. Untrusted input: none (sizes of the server's own
// files). A directory that cannot be read counts as empty; the limits come from the active
// configuration and a missing item allows nothing (no file is written then).
#include "protocol/SavedLineBudget.h"

#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "config/ConfigSnapshot.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// Lines not saved are logged at the first one of a day and then at every this many.
constexpr long long logEvery = 100;

std::mutex budgetLock;
int budgetDay = -1;          // the day the counts are for, as yyyymmdd
long long savedToday = 0;    // files written that day
long long skippedToday = 0;  // lines not saved that day

int today() {
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

long long directoryBytes(const std::string& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return 0;
    long long bytes = 0;
    while (struct dirent* entry = ::readdir(dir.get())) {
        struct stat info;
        std::string path = directory + "/" + entry->d_name;
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) bytes += info.st_size;
    }
    return bytes;
}

int limit(const ConfigSnapshot& settings, const char* name) {
    try {
        return settings.number(name);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return 0;
    }
}

// Starts the counts of a new day; the day before is summed up in the log when it skipped any.
void rollOver() {
    int day = today();
    if (day == budgetDay) return;
    if (skippedToday > 0) {
        theLog().print(3, temp.append("saveLineStr(): ")
                              .append(skippedToday)
                              .append(" lines not saved on ")
                              .append(budgetDay));
    }
    budgetDay = day;
    savedToday = 0;
    skippedToday = 0;
}

}  // namespace

bool SavedLineBudget::allow(const ConfigSnapshot& settings, const std::string& directory,
                            long long bytes) {
    std::lock_guard<std::mutex> guard(budgetLock);
    rollOver();
    long long maxBytes = static_cast<long long>(limit(settings, "maxSavedLinesKBytes")) * 1024;
    bool fits = savedToday < limit(settings, "maxSavedLinesPerDay") &&
                directoryBytes(directory) + bytes <= maxBytes;
    if (fits) {
        savedToday += 1;
        return true;
    }
    skippedToday += 1;
    if (skippedToday == 1 || skippedToday % logEvery == 0) {
        theLog().print(3, temp.append("saveLineStr(): limit reached, ")
                              .append(skippedToday)
                              .append(" lines not saved today"));
    }
    return false;
}

void SavedLineBudget::reset() {
    std::lock_guard<std::mutex> guard(budgetLock);
    budgetDay = -1;
    savedToday = 0;
    skippedToday = 0;
}
