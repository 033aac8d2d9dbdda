// Compression and removal of the daily log archives (see LogArchives.h).
#include "daemon/LogArchives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace LogArchives {

namespace {

// Shared by all callers of tidyInBackground: set by the one that starts a run, cleared by the
// thread when tidy returns. Two runs at once would write the same ".partial" file.
std::atomic<bool> running{false};

bool isDigits(const std::string& text, size_t from, size_t count) {
    // Text that is too short counts as no match, so the loop never indexes past its end.
    if (text.size() < from + count) return false;
    for (size_t i = from; i < from + count; i++) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Days since 1970 of a calendar date YYYYMMDD (UTC arithmetic: only differences count).
long dayNumber(int date) {
    // For 20240301 the fields become year 124, month 2 and day 1. timegm carries impossible dates
    // over instead of failing: 20240230 counts as 1 March.
    struct tm day {};
    day.tm_year = date / 10000 - 1900;
    day.tm_mon = date / 100 % 100 - 1;
    day.tm_mday = date % 100;
    day.tm_hour = 12;
    return static_cast<long>(timegm(&day) / 86400);
}

int localDate(time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// path -> path + ".gz" through a temporary file; the original goes only once the copy is whole.
bool compress(const std::string& path) {
    std::string target = path + ".gz", partial = target + ".partial";
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::unique_ptr<int, void (*)(int*)> inGuard(&in, [](int* d) { ::close(*d); });
    // O_TRUNC discards what an interrupted run left behind. parseName rejects the ".partial" name,
    // so tidy never takes such a leftover for an archive.
    int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) return false;
    // From here zipped owns out, and gzclose closes it; only when gzdopen fails must out be closed
    // by hand.
    gzFile zipped = gzdopen(out, "wb9");
    if (zipped == nullptr) {
        ::close(out);
        ::unlink(partial.c_str());
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || gzwrite(zipped, buffer, static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
    }
    // gzclose writes out the data still buffered, so a full disk may show only here. Its result
    // has to be known before the rename.
    if (gzclose(zipped) != Z_OK) ok = false;  // closes out as well
    if (!ok || std::rename(partial.c_str(), target.c_str()) != 0) {
        ::unlink(partial.c_str());
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

// The names are collected before tidy starts to create, rename and remove files in the same
// directory. A directory that cannot be opened gives an empty list.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (struct dirent* entry = ::readdir(handle)) names.push_back(entry->d_name);
    ::closedir(handle);
    return names;
}

}  // namespace

bool parseName(const std::string& name, int& date, bool& compressed) {
    // The order matters: isDigits guarantees at least 12 characters, without which compare at
    // position 12 could throw.
    if (name.compare(0, 4, "log-") != 0 || !isDigits(name, 4, 8) ||
        name.compare(12, 4, ".txt") != 0)
        return false;
    std::string rest = name.substr(16);
    // "log-20240301.txtb.gz" leaves "b.gz", and without the letter ".gz": compressed. Anything
    // else left over, such as ".gz.partial", is refused.
    if (!rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') rest.erase(0, 1);
    compressed = rest == ".gz";
    if (!rest.empty() && !compressed) return false;
    date = std::stoi(name.substr(4, 8));
    return true;
}

void tidy(const std::string& logDir, int keepDays, time_t now) {
    long today = dayNumber(localDate(now));
    for (const std::string& name : entriesOf(logDir)) {
        int date;
        bool compressed;
        if (!parseName(name, date, compressed)) continue;
        std::string path = Log::joinPath(logDir.c_str(), name.c_str());
        // With keepDays 30 on 20240331, the archive of 20240301 is 30 days old and stays; that of
        // 20240229 is 31 days old and goes. Checking age first avoids compressing a file about to
        // be removed.
        if (keepDays > 0 && today - dayNumber(date) > keepDays) {
            if (::unlink(path.c_str()) == 0)
                theLog().print(2, temp.append("log archive removed: ").append(name.c_str()));
            continue;
        }
        if (compressed) continue;
        // An archive and its compressed copy both present: an earlier run was cut short after
        // the rename; the compressed one is whole.
        if (::access((path + ".gz").c_str(), F_OK) == 0) {
            ::unlink(path.c_str());
        } else if (compress(path)) {
            theLog().print(2, temp.append("log archive compressed: ").append(name.c_str()));
        } else {
            theLog().print(1, temp.append("cannot compress the log archive ").append(path.c_str()));
        }
    }
}

void tidyInBackground(const ConfigSnapshot& settings, const std::string& logDir) {
    int keepDays = 30;
    try {
        keepDays = settings.number("logArchiveDays");
    } catch (Exception* e) {
        // Exceptions are thrown as pointers here, so the handler frees them; keepDays stays 30.
        delete e;
    }
    if (running.exchange(true)) return;
    try {
        // Both values are captured by copy, because the detached thread may outlive the caller's
        // logDir and settings.
        std::thread([logDir, keepDays]() {
            tidy(logDir, keepDays, Clock::now());
            running = false;
        }).detach();
    } catch (const std::system_error&) {
        running = false;  // no thread: the next archive tries again
    }
}

}  // namespace LogArchives
