// The spool store: session slots and the waiting list, session directories, space accounting and
// eviction. Untrusted input: the owner and name parts of session IDs (client words, made into one
// path component here) and the entries found in the spool directory (their info files are read
// by the bounded reader). Failures are thrown as Exception with the texts of the interface;
// a failed write keeps its KB counted.
#include "spool/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/SafePathComponent.h"
#include "foundation/WriteAll.h"
#include "net/SplicePipe.h"
#include "spool/RemoveTree.h"
#include "spool/Session.h"

namespace {

constexpr int maxIDLength = 64;
// A hashed ID ends in "~" and this many hexadecimal digits.
constexpr int idHashDigits = 12;

bool nobodyShortOfData() {
    return false;
}
std::atomic<Store::WriterProbe> writerProbe{nobodyShortOfData};
std::atomic<int> writerPauseMillis{1000};

// An ID part: every "/" and "-" becomes "_".
std::string sanitisePart(const char* part) {
    std::string text(part ? part : "");
    for (char& c : text) {
        if (c == '/' || c == '-') c = '_';
    }
    return text;
}

// FNV-1a over the owner, a NUL and the name: the same pair always gives the same ID.
unsigned long long pairHash(const char* owner, const char* name) {
    unsigned long long hash = 14695981039346656037ULL;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    for (const char* p = owner; *p; p++) add(static_cast<unsigned char>(*p));
    add(0);
    for (const char* p = name; *p; p++) add(static_cast<unsigned char>(*p));
    return hash;
}

// The owner part: the owner may be built from client words, so it is made one path component.
std::string ownerPart(const char* owner) {
    if (owner == nullptr || *owner == '\0') return "";
    return sanitisePart(safePathComponent(owner).cStr());
}

String withoutTrailingSlashes(const String& path) {
    std::string text(path.cStr());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return String(text.c_str());
}

// A read-only drive reads CDs or DVDs but writes no medium at all.
bool isReadOnlyDrive(const WriterRecord& w) {
    bool reads = w.CD != 0 || w.DVD != 0;
    bool writes = w.CD_R != 0 || w.CD_RW != 0 || w.DVD_R != 0 || w.DVD_RW != 0 || w.DVDplusR != 0 ||
                  w.DVDplusRW != 0 || w.DVD_RAM != 0 || w.DVDplusR_DL != 0;
    return reads && !writes;
}

// Closes a directory stream on every path out of a function.
struct DirGuard {
    DIR* dir;
    ~DirGuard() {
        if (dir) ::closedir(dir);
    }
};

bool isDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Store::Store(const Config& config) : Store(config, *config.snapshot()) {}

Store::Store(const Config& config, const ConfigSnapshot& settings)
    : configuration(config),
      maxOpenSessions(0),
      openSessions(0),
      sessionsTotal(0),
      blockSize(1),
      reservedBlocks(0),
      maxSizeInKBytes(0),
      sizeInKBytes(0),
      imageReserveEach(0),
      imageOnTheFly(settings.imageOnTheFly) {
    spoolDir = withoutTrailingSlashes(settings.text("spoolDir").c_str());
    maxOpenSessions = settings.number("maxOpenSessions");
    sessions.assign(maxOpenSessions > 0 ? maxOpenSessions : 0, nullptr);
    for (bool& flag : sameDevice) flag = false;

    struct statfs fs;
    if (::statfs(spoolDir.cStr(), &fs) != 0) throw new Exception("spoolDir does not exist");
    blockSize = fs.f_bsize > 0 ? static_cast<long long>(fs.f_bsize) : 1;
    // 64-bit arithmetic: any reservedMBytes value gives its true block count.
    reservedBlocks = static_cast<long long>(settings.reservedMBytes) * 1048576 / blockSize;
    if (reservedBlocks < 0) reservedBlocks = 0;
    maxSizeInKBytes = static_cast<long long>(settings.maxMBytesInSpoolDir) * 1024;
    long long imageMBytes = std::min(settings.maxMBytesPerSession, 800);
    imageReserveEach = blocks(imageMBytes * 1048576);

    if (!imageOnTheFly) prepareImageFiles(settings);
    scanSpool();
    theLog().print(3, temp.append("sessionsTotal=")
                          .append(sessionsTotal.load())
                          .append(", sizeInKBytes = ")
                          .append(sizeInKBytes.load())
                          .append(", reservedBlocks = ")
                          .append(reservedBlocks));
}

Store::~Store() = default;

ConfigSnapshotPtr Store::settings() const {
    return configuration.snapshot();
}

void Store::prepareImageFiles(const ConfigSnapshot& settings) {
    int count = std::min(static_cast<int>(settings.writers.size()), maxWriters);
    long long imageMBytes = std::min(settings.maxMBytesPerSession, 800);
    for (int i = 0; i < count; i++) {
        const WriterRecord& writer = settings.writers[i];
        imageFiles[i] = writer.imageFile;
        int fd = ::open(writer.imageFile.cStr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw new Exception("can't create imageFile");
        ::close(fd);
        struct stat image;
        struct stat spool;
        if (::stat(writer.imageFile.cStr(), &image) != 0)
            throw new Exception("can't stat imageFile");
        if (::stat(spoolDir.cStr(), &spool) != 0) throw new Exception("can't stat spoolDir");
        theLog().print(5, temp.append("imageFileDevice = ")
                              .append(static_cast<long long>(image.st_dev))
                              .append(", spoolDirDevice = ")
                              .append(static_cast<long long>(spool.st_dev)));
        sameDevice[i] = image.st_dev == spool.st_dev && !isReadOnlyDrive(writer);
        if (sameDevice[i]) maxSizeInKBytes -= imageMBytes * 1024;
    }
}

void Store::scanSpool() {
    DirGuard guard{::opendir(spoolDir.cStr())};
    if (guard.dir == nullptr) throw new Exception("spoolDir does not exist");
    while (struct dirent* entry = ::readdir(guard.dir)) {
        if (isDotOrDotDot(entry->d_name)) continue;
        String path = sessionPath(entry->d_name);
        if (!SessionInfoFile::isSession(path.cStr())) continue;
        sessionsTotal += 1;
        sizeInKBytes += SessionInfoFile::readSize(path.cStr());
    }
}

// ---------------------------------------------------------------------------------------------
// Names

String Store::makeSessionID(const char* owner, const char* name) {
    std::string id = ownerPart(owner) + "-" + sanitisePart(name);
    if (id.size() <= static_cast<size_t>(maxIDLength)) return String(id.c_str());
    // Too long: cut, and keep a hash of the whole pair, so that two owners or two names that
    // differ only beyond the cut never share a session (one would replace the other's).
    char hash[idHashDigits + 2];
    std::snprintf(hash, sizeof hash, "~%012llx",
                  pairHash(owner ? owner : "", name ? name : "") & 0xffffffffffffULL);
    id.resize(maxIDLength - idHashDigits - 1);
    id += hash;
    return String(id.c_str());
}

String Store::sessionPath(const char* id) const {
    String path(spoolDir);
    if (!spoolDir.equals("/")) path.append("/");
    path.append(id);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Sessions

Session* Store::createSession(const Requester& requester, const char* owner, const char* name,
                              bool replace) {
    String id = makeSessionID(owner, name);
    int number = requester.connectionNumber;
    waitingList.add(number);
    try {
        if (requester.waitForTurn(waitingList, maxOpenSessions - 1))
            throw new Cancelled("Waiting for session cancelled.");
        std::lock_guard<std::mutex> guard(lock);
        return openLocked(requester, id, replace);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        waitingList.remove(number);
        throw guard.release();
    }
}

Session* Store::openLocked(const Requester& requester, const String& id, bool replace) {
    if (isActive(id.cStr())) throw new Exception("The session ID is already active.");
    String path = sessionPath(id.cStr());
    bool isNew = true;
    if (SessionInfoFile::isSession(path.cStr())) {
        if (replace) {
            removeSessionLocked(id.cStr());
        } else {
            isNew = false;
            time_t now = Clock::now();
            if (now > 0) {
                struct utimbuf times = {now, now};
                ::utime(path.cStr(), &times);
            }
        }
    } else {
        struct stat info;
        if (::lstat(path.cStr(), &info) == 0) throw new Exception("Cannot get session directory.");
    }
    // The slot is found before the session exists: a session deleted here would unregister
    // itself and wait for the lock this thread holds.
    auto slot = std::find(sessions.begin(), sessions.end(), nullptr);
    if (slot == sessions.end()) throw new Exception("internal error in Store::createSession3");
    Session* session = new Session(*this, requester.connectionNumber, id, path);
    if (isNew) sessionsTotal += 1;
    *slot = session;
    openSessions += 1;
    return session;
}

bool Store::isActive(const char* id) const {
    for (const Session* session : sessions) {
        if (session != nullptr && session->getID().equals(id)) return true;
    }
    return false;
}

void Store::unregister(Session* session, int connectionNumber) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto slot = std::find(sessions.begin(), sessions.end(), session);
        if (slot != sessions.end()) {
            *slot = nullptr;
            openSessions -= 1;
        } else {
            theLog().print(3, "internal error in Store::unregister");
        }
    }
    waitingList.remove(connectionNumber);
}

void Store::removeSession(const char* id) {
    std::lock_guard<std::mutex> guard(lock);
    if (isActive(id)) throw new Exception("Cannot remove an active session.");
    removeSessionLocked(id);
}

void Store::removeSessionLocked(const char* id) {
    String path = sessionPath(id);
    if (!SessionInfoFile::isSession(path.cStr())) {
        // Not a session (no info file): nothing is deleted.
        theLog().print(1, temp.append("Store::removeSession: no session at ").append(path));
        if (sizeInKBytes >= 1024) subtractKBytes(1024);
        return;
    }
    long long size = SessionInfoFile::readSize(path.cStr());
    theLog().print(5, temp.append("Store::removeSession ").append(size).append(" KB"));
    sessionsTotal -= 1;
    subtractKBytes(size);
    theLog().print(5, temp.append("remove(").append(path).append(")..."));
    removeTree(path.cStr(), waitForWriters);
    theLog().print(3, temp.append("remove(").append(path).append(")... done"));
    theLog().print(3, temp.append("Store: ")
                          .append(sessionsTotal.load())
                          .append(" sessions, ")
                          .append(sizeInKBytes.load())
                          .append(" KB"));
}

void Store::subtractKBytes(long long size) {
    // Uploads add to the count without the lock: the subtraction must not lose their KB.
    long long now = sizeInKBytes.load();
    while (!sizeInKBytes.compare_exchange_weak(now, now > size ? now - size : 0)) {
    }
}

void Store::releaseKBytes(long long kbytes) {
    if (kbytes > 0) subtractKBytes(kbytes);
}

void Store::removeOldestSession() {
    DirGuard guard{::opendir(spoolDir.cStr())};
    if (guard.dir == nullptr) throw new Exception("can't open spoolDir");
    std::string oldest;
    time_t oldestTime = 0;
    while (struct dirent* entry = ::readdir(guard.dir)) {
        const char* name = entry->d_name;
        if (isDotOrDotDot(name) || isActive(name)) continue;
        String path = sessionPath(name);
        if (!SessionInfoFile::isSession(path.cStr())) continue;
        struct stat info;
        if (::stat(path.cStr(), &info) != 0) continue;
        // Strictly older: of equal times the one met first stays chosen.
        if (oldest.empty() || info.st_mtime < oldestTime) {
            oldest = name;
            oldestTime = info.st_mtime;
        }
    }
    if (oldest.empty()) throw new Exception("out of disk space");
    removeSessionLocked(oldest.c_str());
    evictions += 1;
}

// ---------------------------------------------------------------------------------------------
// Space

long long Store::blocks(long long bytes) const {
    if (bytes <= 0) return 0;
    return (bytes + blockSize - 1) / blockSize;
}

long long Store::imageReserveBlocks() const {
    if (imageOnTheFly) return 0;
    long long reserve = 0;
    for (int i = 0; i < maxWriters; i++) {
        if (!sameDevice[i]) continue;
        long long need = imageReserveEach;
        struct stat image;
        if (::stat(imageFiles[i].cStr(), &image) == 0) need -= blocks(image.st_size);
        // An image beyond its reserve uses up only its own reserve, not that of the others.
        if (need > 0) reserve += need;
    }
    return reserve;
}

long long Store::freeBlocks() const {
    struct statfs fs;
    // Without an answer from the file system nothing may be evicted on a guess.
    if (::statfs(spoolDir.cStr(), &fs) != 0) throw new Exception("can't stat spoolDir");
    return static_cast<long long>(fs.f_bavail);
}

bool Store::hasRoom(long long* free, long long* reserved) const {
    long long freeNow = freeBlocks();
    long long reservedNow = imageReserveBlocks() + reservedBlocks;
    if (free != nullptr) *free = freeNow;
    if (reserved != nullptr) *reserved = reservedNow;
    return freeNow > reservedNow && sizeInKBytes <= maxSizeInKBytes;
}

void Store::freeSpace() {
    for (;;) {
        long long free = 0;
        long long reserved = 0;
        if (hasRoom(&free, &reserved)) return;
        theLog().print(4, temp.append("freeSpace: free = ")
                              .append(free)
                              .append(", reserved = ")
                              .append(reserved));
        if (sizeInKBytes > maxSizeInKBytes) {
            theLog().print(4, temp.append("sizeInKBytes = ")
                                  .append(sizeInKBytes.load())
                                  .append(", maxSizeInKBytes = ")
                                  .append(maxSizeInKBytes));
        }
        removeOldestSession();
    }
}

void Store::writeData(const char* data, int length, int fd) {
    admitChunk(length);
    writePiece(data, length, fd);
}

void Store::admitChunk(int length) {
    // The pause for writers and the space check come before every chunk. Only evictions are
    // serialised under the store lock; a chunk that fits goes on without it, and the write
    // itself goes into a file of an open session, which no eviction touches, so uploads of
    // several clients reach the disk side by side.
    waitForWriters();
    sizeInKBytes += (static_cast<long long>(length) + 1023) / 1024;
    if (!hasRoom()) {
        std::lock_guard<std::mutex> guard(lock);
        freeSpace();
    }
}

void Store::writePiece(const char* data, int length, int fd) {
    const size_t total = length > 0 ? static_cast<size_t>(length) : 0;
    size_t done = 0;
    while (done < total) {
        size_t more = 0;
        int error = writeAll(fd, data + done, total - done, &more);
        done += more;
        if (error != 0) recoverFromWriteError(error);
    }
}

void Store::writeFromPipe(SplicePipe& pipe, int length, int fd, char* spare) {
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    try {
        while (left > 0) {
            ssize_t moved = pipe.giveTo(fd, left);
            if (moved > 0) {
                left -= static_cast<size_t>(moved);
            } else if (moved < 0 && errno == EINVAL) {
                // A file that takes no splice (opened for appending, or on a file system
                // without it) gets the bytes through the buffer.
                ssize_t got = pipe.readInto(spare, left);
                if (got <= 0) throw new Exception("unknown error");
                writePiece(spare, static_cast<int>(got), fd);
                left -= static_cast<size_t>(got);
            } else if (moved < 0) {
                recoverFromWriteError(errno);
            } else {
                throw new Exception("unknown error");
            }
        }
    } catch (...) {
        // The bytes are gone from the socket already; the next upload must not find them.
        pipe.drain();
        throw;
    }
}

void Store::recoverFromWriteError(int error) {
    switch (error) {
        case EBADF:
            throw new Exception("bad file descriptor");
        case EFBIG:
            throw new Exception("file to big");
        case EIO:
            throw new Exception("hardware error");
        case ENOSPC:
            makeRoomAfterFullDisk();
            return;
        default:
            throw new Exception("unknown error");
    }
}

void Store::makeRoomAfterFullDisk() {
    std::lock_guard<std::mutex> guard(lock);
    // The file system may be fuller than its free count says: when the space check evicts
    // nothing, one session goes anyway, so the retries end with "out of disk space" at the
    // latest.
    long long before = evictions;
    freeSpace();
    if (evictions == before) removeOldestSession();
}

// ---------------------------------------------------------------------------------------------
// Listing

std::vector<String> Store::listSessions(const char* owner, int maximum) {
    // A name listed for a hashed ID opens that same ID again: owner, "-" and the rest fit.
    std::string ownerPrefix = ownerPart(owner) + "-";
    String prefix(ownerPrefix.c_str());
    std::vector<String> names;
    DirGuard guard{::opendir(spoolDir.cStr())};
    if (guard.dir == nullptr) throw new Exception("can't open spoolDir");
    while (static_cast<int>(names.size()) < maximum) {
        struct dirent* entry = ::readdir(guard.dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (isDotOrDotDot(name) || std::strncmp(name, prefix.cStr(), prefix.length()) != 0)
            continue;
        names.emplace_back(name + prefix.length());
    }
    return names;
}

SessionCounts Store::getSessionInfo(const char* owner, const char* name) {
    String path = sessionPath(makeSessionID(owner, name).cStr());
    theLog().print(3, temp.append("dir = ").append(path));
    struct stat info;
    if (::stat(path.cStr(), &info) != 0) return SessionCounts();
    return SessionInfoFile::read(path.cStr());
}

// ---------------------------------------------------------------------------------------------
// Writers short of data

void Store::waitForWriters() {
    while (writerProbe.load()()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(writerPauseMillis.load()));
    }
}

void Store::setWriterProbe(WriterProbe probe) {
    writerProbe = probe ? probe : nobodyShortOfData;
}

void Store::setWriterPauseMillis(int milliseconds) {
    writerPauseMillis = milliseconds;
}
