// The daemon's log file, its daily archive and the support excerpt.
// Untrusted input: message texts, which may carry client words; every newline becomes "<br>" and
// every other control character "_", so a message is always exactly one line.
// Failure: the log never throws and never blocks a caller on an error; a file that cannot be
// opened, renamed or written just drops the messages.
#include "foundation/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "foundation/Clock.h"
#include "foundation/PathJoin.h"
#include "foundation/Thread.h"

Log* logPointer = nullptr;
void (*Log::insideWriteHook)(Log& log) = nullptr;

namespace {
class DefaultLogSettings : public LogSettings {
public:
    int level() const override { return defaultLevel; }
    bool supportForm() const override { return defaultSupportForm; }
    bool debugNames(const char*) const override { return false; }
    bool logDir(std::string&) const override { return false; }
};

const DefaultLogSettings defaultSettings;
std::atomic<const LogSettings*> settingsSource{nullptr};

// Support excerpt: the head ends at the first idle line or after this many lines; the tail is
// cut back when it reaches cutLine lines, keeping the newest (cutLine - tailMarkLine) or more.
constexpr int headLines = 200;
constexpr int tailMarkLine = 600;
constexpr int cutLine = 1000;
constexpr const char* idleText = "waiting for request...";
constexpr const char* cutMark = "<-- cut -->\n";
constexpr int formatLimit = 1024;

// The log a thread is writing into right now: a message that such a thread produces while it
// writes (through a diagnostic, a hook or an interrupting handler) must be dropped, not wait
// for the lock it holds itself. Unlike writerThread this also covers threads without a
// Thread object.
thread_local const Log* writingLog = nullptr;

void convertChar(std::string& out, int c) {
    if (c == '\n') {
        out.append("<br>");
    } else if (c >= 0 && c < 32) {
        out.push_back('_');  // includes NUL, which would end the C string of the line
    } else {
        out.push_back(static_cast<char>(c));
    }
}

std::string convertText(const char* text) {
    if (!text) text = "<null>";
    size_t n = std::strlen(text);
    std::string line;
    line.reserve(n + 8);
    for (size_t i = 0; i < n; i++) convertChar(line, static_cast<signed char>(text[i]));
    line.push_back('\n');
    return line;
}

std::string convertText(const String& text) {
    const StringBuffer* buffer = text.getBuffer();
    int n = buffer ? buffer->getLength() : 0;
    std::string line;
    line.reserve(static_cast<size_t>(n) + 8);
    for (int i = 0; i < n; i++) convertChar(line, buffer->data()[i]);
    line.push_back('\n');
    return line;
}

// The characters of a String as bytes (NUL becomes "_" so the C string keeps all of them).
void appendBytes(std::string& out, const String& text) {
    const StringBuffer* buffer = text.getBuffer();
    int n = buffer ? buffer->getLength() : 0;
    out.reserve(out.size() + static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        int c = buffer->data()[i];
        out.push_back(c == 0 ? '_' : static_cast<char>(c));
    }
}

bool pathExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Marks the calling thread as writing into a log for the life of the guard.
class WritingGuard {
public:
    WritingGuard(const Log* log, std::atomic<Thread*>& writer, Thread* me) : writer(writer) {
        writingLog = log;
        writer.store(me);
    }
    ~WritingGuard() {
        writer.store(nullptr);
        writingLog = nullptr;
    }
    WritingGuard(const WritingGuard&) = delete;
    WritingGuard& operator=(const WritingGuard&) = delete;

private:
    std::atomic<Thread*>& writer;
};
}  // namespace

Log& theLog() {
    // Never destroyed: detached threads may still log while the process exits.
    static Log* instance = new Log();
    return *instance;
}

Log::Log()
    : repeatCount(0),
      lastLevel(0),
      lastHour(0),
      file(nullptr),
      supportText(8192, 8192),
      headEnd(0),
      cutStart(0),
      cutEnd(0),
      supportLines(0),
      valid(validMagic),
      writerThread(nullptr),
      fd(-1) {}

Log::~Log() {
    valid = 0;
    std::lock_guard<std::mutex> guard(lock);
    closeFileLocked();
}

std::string Log::joinPath(const char* dir, const char* name) {
    return paths::join(dir ? dir : "", name ? name : "");
}

void Log::useSettings(const LogSettings* source) {
    settingsSource.store(source);
}

const LogSettings& Log::settings() {
    const LogSettings* source = settingsSource.load();
    return source ? *source : defaultSettings;
}

int Log::activeLevel() {
    return settings().level();
}

// ---- opening and reopening ----

void Log::open(bool toStdout) {
    if (valid != validMagic) return;
    if (toStdout) {
        std::lock_guard<std::mutex> guard(lock);
        closeFileLocked();
        path.clear();
        file = stdout;
        fd.store(fileno(stdout));
        return;
    }
    std::string dir;
    if (!settings().logDir(dir)) return;  // no log directory: messages are dropped
    openIn(dir.c_str());
}

void Log::openIn(const char* logDir) {
    if (valid != validMagic) return;
    std::lock_guard<std::mutex> guard(lock);
    closeFileLocked();
    path = joinPath(logDir, "log");
    openFileLocked();
}

void Log::reopen() {
    if (valid != validMagic) return;
    std::lock_guard<std::mutex> guard(lock);
    // Standard output and a log never opened have nothing to reopen. A file whose earlier
    // (re)open failed is tried again, so a later SIGHUP can bring the log back.
    if (file == stdout || path.empty()) return;
    closeFileLocked();
    openFileLocked();
}

void Log::openFileLocked() {
    file = std::fopen(path.c_str(), "ae");
    fd.store(file ? fileno(file) : -1);
}

void Log::closeFileLocked() {
    if (file && file != stdout) std::fclose(file);
    file = nullptr;
    fd.store(-1);
}

// ---- the message operations ----

void Log::print(int level, const char* text) {
    write(level, text);
}

void Log::print(int level, const String& text) {
    write(level, text);
}

void Log::printf3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintAt(3, format, args);
    va_end(args);
}

void Log::printf4(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintAt(4, format, args);
    va_end(args);
}

void Log::vprintAt(int level, const char* format, va_list args) {
    // Filtered first, so a message that would be dropped is never formatted.
    if (valid != validMagic || !passesFilter(level)) return;
    char text[formatLimit];
    std::vsnprintf(text, sizeof text, format, args);
    write(level, text);
}

bool Log::debugEnabled(const char* category) const {
    if (valid != validMagic) return false;
    if (activeLevel() > 8) return true;
    return category && *category && settings().debugNames(category);
}

void Log::debug(const char* category, const char* format, ...) {
    if (!debugEnabled(category)) return;
    va_list args;
    va_start(args, format);
    vdebug(category, format, args);
    va_end(args);
}

void Log::vdebug(const char* category, const char* format, va_list args) {
    char text[formatLimit];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = category;
    line.push_back(' ');
    line.append(text);
    write(activeLevel(), line.c_str());
}

void Log::debug(const char* category, const String& text) {
    if (!debugEnabled(category)) return;
    std::string line = category;
    line.push_back(' ');
    appendBytes(line, text);
    write(activeLevel(), line.c_str());
}

void Log::error(const String& text) {
    write(1, text);
    if (valid != validMagic || writingLog == this) return;
    std::lock_guard<std::mutex> guard(lock);
    supportText.insert(supportText.getLength(), "--> error\n");
}

String* Log::takeSupportText() {
    if (valid != validMagic || writingLog == this) return new String();
    std::lock_guard<std::mutex> guard(lock);
    String* result = new String(supportText);
    supportText.remove(headEnd, supportText.getLength());
    // The cut positions pointed into the removed tail; the tail starts afresh after the head.
    cutStart = cutEnd = headEnd;
    if (supportLines > headLines) supportLines = headLines;
    return result;
}

// ---- writing ----

bool Log::passesFilter(int level) const {
    if (settings().supportForm() && level <= 5) return true;
    return level <= activeLevel();
}

void Log::write(int level, const char* text) {
    if (valid != validMagic || !passesFilter(level)) return;
    if (writingLog == this) return;
    writeConverted(level, convertText(text));
}

void Log::write(int level, const String& text) {
    if (valid != validMagic || !passesFilter(level)) return;
    if (writingLog == this) return;
    writeConverted(level, convertText(text));
}

void Log::writeConverted(int level, const std::string& line) {
    Thread* me = Thread::currentThread();
    if (me && writerThread.load() == me) return;
    std::unique_lock<std::mutex> guard(lock, std::defer_lock);
    try {
        guard.lock();
    } catch (const std::system_error&) {
        return;  // a failing lock drops the message
    }
    if (!file) return;
    WritingGuard writing(this, writerThread, me);
    try {
        writeLocked(level, line);
    } catch (...) {
        // Out of memory while composing: the message is lost, the log stays usable.
    }
}

void Log::writeLocked(int level, const std::string& line) {
    if (insideWriteHook) insideWriteHook(*this);
    int active = activeLevel();
    if (!lastLine.equals(line.c_str())) {
        flushRepeatCount(active);

        // The stamp is the time of day now; the archive uses the calendar day before.
        time_t now = Clock::now();
        struct tm local;
        localtime_r(&now, &local);
        archiveIfNewDay(active, now, local.tm_hour);
        lastHour = local.tm_hour;

        Thread* writer = writerThread.load();
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min,
                      local.tm_sec, writer ? writer->getNumber() : 0, level);
        std::string composed;
        composed.reserve(std::strlen(stamp) + line.size());
        composed.append(stamp).append(line);
        if (level <= active && file) std::fwrite(composed.data(), 1, composed.size(), file);
        if (settings().supportForm()) addToSupportText(composed, line);
        lastLine.assign(line.c_str());
    } else {
        repeatCount++;
    }
    lastLevel = level;
    if (file) std::fflush(file);
}

void Log::flushRepeatCount(int active) {
    if (repeatCount <= 0) return;
    if (lastLevel <= active && file) {
        char text[48];
        int n = std::snprintf(text, sizeof text, "repeated %d times\n", repeatCount);
        std::fwrite(text, 1, static_cast<size_t>(n), file);
    }
    repeatCount = 0;
}

// The first message after midnight moves the file to "log-YYYYMMDD.txt" (yesterday's date),
// adding a letter "a".."z" when that name is taken, and starts a new file.
void Log::archiveIfNewDay(int active, time_t now, int hour) {
    if (active <= 1 || !file || file == stdout || hour >= lastHour) return;

    // Yesterday's date by the calendar (noon avoids daylight-saving gaps).
    struct tm day;
    localtime_r(&now, &day);
    day.tm_mday -= 1;
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    time_t yesterday = mktime(&day);
    localtime_r(&yesterday, &day);
    char date[40];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    std::string archive = path + "-" + date + ".txt";

    std::string endLine = "End of " + archive + "\n";
    std::fwrite(endLine.data(), 1, endLine.size(), file);
    closeFileLocked();

    std::string target = archive;
    for (char suffix = 'a'; suffix <= 'z' && pathExists(target); suffix++)
        target = archive + suffix;              // archive + "z" is used even when it exists
    std::rename(path.c_str(), target.c_str());  // failure: go on appending to the old file
    openFileLocked();
    if (archivedHook) {
        size_t slash = path.rfind('/');
        archivedHook(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    }
}

void Log::addToSupportText(const std::string& composed, const std::string& line) {
    supportText.insert(supportText.getLength(), composed.c_str());
    supportLines++;
    if (supportLines <= headLines) {
        headEnd = cutStart = cutEnd = supportText.getLength();
        if (line.compare(0, std::strlen(idleText), idleText) == 0) supportLines = headLines;
    } else if (supportLines == tailMarkLine) {
        cutEnd = supportText.getLength();
    } else if (supportLines == cutLine) {
        supportText.remove(cutStart, cutEnd);
        supportText.insert(cutStart, cutMark);
        cutEnd = supportText.getLength();
        supportLines = tailMarkLine;
    }
}
