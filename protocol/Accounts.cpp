// The accounts file: parsing its records, looking up, adding, checking, changing and removing
// accounts. Untrusted input: user ids, hashes and e-mail addresses from clients (any bytes but
// control characters, up to 2 KiB each) and the file itself (hand-edited, possibly malformed or
// binary). A value can never split a record: ":" and control characters become "_". Failures
// are Exceptions with the texts the protocol replies with; a failed rewrite leaves the old file.
#include "protocol/Accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/WriteAll.h"
#include "protocol/PasswordHash.h"

namespace {

// Closes a descriptor on every path out of a function.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd(fd) {}
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
    // Closes now and reports whether close succeeded (a late write error shows up here).
    bool close() {
        int result = ::close(fd);
        fd = -1;
        return result == 0;
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd;
};

// The record line as written: "%s:%s:%s\n" of the normalised fields.
std::string recordLine(const String& id, const String& hash, const String& extra) {
    std::string line;
    line.reserve(id.length() + hash.length() + extra.length() + 3);
    line.append(id.cStr()).append(":").append(hash.cStr()).append(":").append(extra.cStr());
    line.append("\n");
    return line;
}

// The directory part of a path ("." when there is none).
std::string directoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// Rewrites the file in place: used only where the directory does not let the server create
// the temporary file an atomic replacement needs. Truncates after writing, so a failure part
// way through leaves at worst old bytes after the new text, never a shortened file.
bool rewriteInPlace(const char* path, const std::string& text) {
    FdGuard fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (writeAll(fd.get(), text.data(), text.size()) != 0) return false;
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return false;
    if (::fsync(fd.get()) != 0) return false;
    return fd.close();
}

struct FindContext {
    const String* id;
    AccountRecord* found;
    bool matched;
};

bool matchRecord(const AccountRecord& record, void* context) {
    FindContext* find = static_cast<FindContext*>(context);
    if (!record.id.equals(*find->id)) return true;
    *find->found = record;
    find->matched = true;
    return false;
}

void copyCut(char* out, const String& text, int size) {
    std::snprintf(out, static_cast<size_t>(size), "%s", text.cStr());
}

}  // namespace

Accounts::Accounts(const char* path) : path(path) {}

String Accounts::normalizeField(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ':' || u < 32 || u == 127) c = '_';
    }
    return String(out.c_str());
}

bool Accounts::parseLine(const char* line, int length, AccountRecord& record) {
    if (length > maxLinePiece) length = maxLinePiece;
    const void* nul = std::memchr(line, '\0', static_cast<size_t>(length));
    if (nul) length = static_cast<int>(static_cast<const char*>(nul) - line);
    const char* end = line + length;

    const char* idEnd = static_cast<const char*>(std::memchr(line, ':', length));
    if (idEnd == nullptr || idEnd == line) return false;
    const char* hashStart = idEnd + 1;
    const char* hashEnd =
        static_cast<const char*>(std::memchr(hashStart, ':', static_cast<size_t>(end - hashStart)));
    if (hashEnd == nullptr) hashEnd = end;
    if (hashEnd == hashStart) return false;

    std::string extra;
    if (hashEnd < end) {
        const char* extraStart = hashEnd + 1;
        const char* extraEnd = static_cast<const char*>(
            std::memchr(extraStart, ':', static_cast<size_t>(end - extraStart)));
        if (extraEnd == nullptr) extraEnd = end;
        extra.assign(extraStart, extraEnd);
    }
    record.id.assign(std::string(line, idEnd).c_str());
    record.hash.assign(std::string(hashStart, hashEnd).c_str());
    record.extra.assign(extra.c_str());
    return true;
}

void Accounts::forEachRecord(const std::string& text,
                             bool (*callback)(const AccountRecord& record, void* context),
                             void* context) {
    AccountRecord record;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string::npos ? text.size() : newline;
        size_t length = end - start;
        if (length > static_cast<size_t>(maxLinePiece)) length = maxLinePiece;
        if (parseLine(text.data() + start, static_cast<int>(length), record)) {
            if (!callback(record, context)) return;
        }
        start = end + 1;
    }
}

std::string Accounts::replaceLines(const std::string& text, const char* id, const char* newText) {
    std::string prefix(id);
    prefix.append(":");
    std::string out;
    out.reserve(text.size() + std::strlen(newText) + 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        size_t next = newline == std::string::npos ? text.size() : newline + 1;
        if (text.compare(start, prefix.size(), prefix) == 0) {
            out.append(newText);
        } else {
            out.append(text, start, next - start);
        }
        start = next;
    }
    return out;
}

bool Accounts::find(const std::string& text, const String& id, AccountRecord& found) {
    FindContext context{&id, &found, false};
    forEachRecord(text, matchRecord, &context);
    return context.matched && found.hash.length() > 0;
}

std::string Accounts::readAllLocked(bool withDot) {
    FdGuard fd(::open(path.cStr(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (withDot) throw new Exception("Cannot open %s.", path.cStr());
        throw new Exception(temp.append("Cannot open ").append(path));
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (withDot) throw new Exception("Cannot open %s.", path.cStr());
            throw new Exception(temp.append("Cannot open ").append(path));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

void Accounts::replaceRecordLocked(const String& id, const char* newText) {
    std::string text = readAllLocked(false);
    std::string result = replaceLines(text, id.cStr(), newText);
    // A reader (or a crash) must see the old file or the new one, never half of one. The
    // temporary file needs a writable directory; where the administrator has given the server
    // only the file itself, it is rewritten in place instead.
    bool written;
    if (::access(directoryOf(path.cStr()).c_str(), W_OK | X_OK) == 0) {
        written = AtomicFile::replace(path.cStr(), result.data(), result.size(), 0600) == 0;
    } else {
        written = rewriteInPlace(path.cStr(), result);
    }
    if (!written) throw new Exception(temp.append("Cannot write ").append(path));
}

void Accounts::getByID(const char* id, char* passwordOut, char* extraOut, int size) {
    std::lock_guard<std::mutex> hold(mutex);
    if (size < 20) throw new Exception("Accounts::getByID: size = %d.", size);
    passwordOut[0] = '\0';
    extraOut[0] = '\0';
    AccountRecord found;
    if (!find(readAllLocked(true), normalizeField(id), found)) return;
    copyCut(passwordOut, found.hash, size);
    copyCut(extraOut, found.extra, size);
}

void Accounts::add(const char* id, const char* hash, const char* extra) {
    std::lock_guard<std::mutex> hold(mutex);
    String key = normalizeField(id);
    std::string text = readAllLocked(true);
    AccountRecord found;
    if (find(text, key, found)) throw new Exception("ID already in use.");

    std::string line;
    // A last line without its line end (a hand edit) would otherwise swallow the new record.
    if (!text.empty() && text.back() != '\n') line.append("\n");
    line.append(recordLine(key, normalizeField(hash), normalizeField(extra)));

    FdGuard fd(::open(path.cStr(), O_WRONLY | O_APPEND | O_CLOEXEC));
    bool written = fd.get() >= 0 && writeAll(fd.get(), line.data(), line.size()) == 0 &&
                   ::fsync(fd.get()) == 0 && fd.close();
    if (!written) throw new Exception("Cannot write to the accounts file.");
}

String Accounts::check(const char* id, const char* password) {
    AccountRecord found;
    {
        std::lock_guard<std::mutex> hold(mutex);
        String key = normalizeField(id);
        std::string text = readAllLocked(true);
        if (!find(text, key, found)) throw new Exception("Unknown user.");
    }
    // The hash takes its time on purpose: the file is not held meanwhile.
    if (!accountPasswordMatches(password, found.hash.cStr()))
        throw new Exception("Invalid password.");
    return found.hash;
}

void Accounts::changePassword(const char* id, const char* hash) {
    std::lock_guard<std::mutex> hold(mutex);
    String key = normalizeField(id);
    AccountRecord found;
    // Reporting success for an id without a record would tell the user a password was set
    // that nothing will ever accept.
    if (!find(readAllLocked(true), key, found)) throw new Exception("Unknown user.");
    std::string line = recordLine(key, normalizeField(hash), normalizeField(found.extra.cStr()));
    replaceRecordLocked(key, line.c_str());
}

void Accounts::remove(const char* id) {
    std::lock_guard<std::mutex> hold(mutex);
    replaceRecordLocked(normalizeField(id), "");
}
