// Reading and writing the session info file. Untrusted input: the file's bytes; every line is
// bounded (1023 characters) and every value clamped, so no content can make the reader fail or
// overflow. The writer replaces the file atomically so a crash never leaves half a file.
#include "spool/SessionInfoFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// Size of the record that update writes: the longest counts fit, padded with line ends.
constexpr int recordSize = 96;

constexpr size_t maxLine = 1023;

// A decimal value as the info file holds it; anything unreadable, negative or beyond an int is 0.
long long parseValue(const char* text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || value < 0 || value > INT_MAX) return 0;
    return value;
}

void applyLine(const std::string& line, SessionCounts& counts) {
    String key;
    String value;
    Config::splitLine(line.c_str(), key, value);
    if (key.length() == 0 && value.length() == 0) return;
    long long number = parseValue(value.cStr());
    if (key.equalsIgnoreCase("sizeInKBytes")) {
        counts.sizeInKBytes = number;
    } else if (key.equalsIgnoreCase("files")) {
        counts.files = static_cast<int>(number);
    } else if (key.equalsIgnoreCase("tracks")) {
        counts.tracks = static_cast<int>(number);
    }
}

// The whole file, or false when it cannot be opened.
bool slurp(const char* path, std::string& text) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char block[4096];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(block, static_cast<size_t>(n));
        // An info file has three short lines; a huge file is not one the server wrote.
        if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
    return true;
}

}  // namespace

String SessionInfoFile::pathIn(const char* directory) {
    String path(directory);
    path.append("/").append(fileName);
    return path;
}

bool SessionInfoFile::isSession(const char* directory) {
    struct stat info;
    return ::lstat(pathIn(directory).cStr(), &info) == 0;
}

SessionCounts SessionInfoFile::parse(const char* text, size_t length) {
    SessionCounts counts;
    std::string line;
    line.reserve(maxLine + 1);
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '\0') c = ' ';  // a NUL would end the line for the splitter
        line.push_back(c);
        if (c == '\n' || line.size() == maxLine) {
            applyLine(line, counts);
            line.clear();
        }
    }
    if (!line.empty()) applyLine(line, counts);
    return counts;
}

SessionCounts SessionInfoFile::read(const char* directory) {
    std::string text;
    if (!slurp(pathIn(directory).cStr(), text))
        throw new Exception("internal error: Cannot read sessionInfo.");
    SessionCounts counts = parse(text.data(), text.size());
    theLog().printf3("read previous session: files=%d, tracks=%d, size_KB=%lld", counts.files,
                     counts.tracks, counts.sizeInKBytes);
    return counts;
}

long long SessionInfoFile::readSize(const char* directory) {
    std::string text;
    if (!slurp(pathIn(directory).cStr(), text))
        throw new Exception("internal error: can't read sessionInfo");
    return parse(text.data(), text.size()).sizeInKBytes;
}

int SessionInfoFile::write(const char* directory, const SessionCounts& counts) {
    char text[256];
    int length = std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                               counts.sizeInKBytes, counts.files, counts.tracks);
    return AtomicFile::replace(pathIn(directory).cStr(), text, static_cast<size_t>(length), 0600);
}

int SessionInfoFile::openForUpdate(const char* directory) {
    return ::open(pathIn(directory).cStr(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
}

int SessionInfoFile::update(const char* directory, const SessionCounts& counts, int fd) {
    // Room for the largest counts; every update writes the whole record.
    char text[recordSize];
    int length = std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                               counts.sizeInKBytes, counts.files, counts.tracks);
    if (length < 0 || length >= recordSize) return write(directory, counts);
    std::memset(text + length, '\n', recordSize - static_cast<size_t>(length));
    bool own = fd < 0;
    if (own) fd = openForUpdate(directory);
    if (fd < 0) return errno == ENOENT ? write(directory, counts) : errno;
    ssize_t written = ::pwrite(fd, text, recordSize, 0);
    int error = written == recordSize ? 0 : written < 0 ? errno : ENOSPC;
    if (own) ::close(fd);
    return error;
}

bool SessionInfoFile::createEmpty(const char* directory) {
    int fd = ::open(pathIn(directory).cStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
