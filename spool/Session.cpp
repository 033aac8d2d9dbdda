// The contents of one session: data tracks of uploaded files, image and audio tracks, the info
// file. Untrusted input: names from the client (relative paths; ".." components are refused by
// the command set before they get here), byte counts and the uploaded bytes. No operation
// follows a symbolic link inside the session: every prefix of a name is checked with lstat and
// files are opened with O_NOFOLLOW. Failures are thrown as Exception; every announced byte of a
// stream is consumed whatever fails, so the client's byte stream stays in step.
#include "spool/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "config/ConfigSnapshot.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/ServerCounters.h"
#include "net/InputStream.h"
#include "net/SplicePipe.h"
#include "spool/AudioHeaders.h"
#include "spool/AudioToWAV.h"
#include "spool/RemoveTree.h"
#include "spool/Store.h"

namespace {

constexpr int zeroPiece = 65536;

// Audio tracks are converted by the external decoders unless a test puts another factory in.
std::atomic<TrackConverterFactory> converterFactory{&AudioToWAV::forTrackType};

bool isType(const char* type, const char* name) {
    return strcasecmp(type, name) == 0;
}

// Closes a descriptor on every path out of a function.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// How long an upload's bytes may keep the server waiting: the idle limit of a connection that
// holds a session (0: none).
int uploadIdleSeconds(const ConfigSnapshot& settings) {
    int seconds = settings.number("idleTimeout");
    return seconds > 0 ? seconds : 0;
}

// Reads exactly length bytes. What the stream has buffered comes first; the rest of a plain
// socket stream is read straight from its descriptor in large reads (a derived stream, such
// as the SSL one, decodes what it reads and is always asked through its own interface). A
// stream that brings nothing for the idle limit fails the upload; the stream then says
// deadlinePassed(), and the connection, no longer in step, is closed.
// idle: the idle limit in seconds (0: none).
void readExactly(InputStream* stream, char* bytes, int length, int idle) {
    bool direct = typeid(*stream) == typeid(InputStream) && stream->getDescriptor() >= 0;
    int got = 0;
    while (got < length) {
        ssize_t r;
        if (direct && stream->available() == 0) {
            if (idle > 0 && !stream->waitForInput(Clock::now() + idle))
                throw new Exception("nothing received for %d seconds: connection closed", idle);
            r = ::read(stream->getDescriptor(), bytes + got, static_cast<size_t>(length - got));
            if (r < 0 && errno == EINTR) continue;
        } else {
            bool waits = idle > 0 && stream->available() == 0;
            if (waits) stream->setDeadline(Clock::now() + idle);
            r = stream->read(bytes, got, length - got);
            if (waits && stream->deadlinePassed())
                throw new Exception("nothing received for %d seconds: connection closed", idle);
            if (waits) stream->clearDeadline();
        }
        if (r < 1) throw new Exception("unexpected end of inStream");
        got += static_cast<int>(r);
    }
    theCounters().bytesUploaded(length);
}

// Reads at least one and at most length bytes: what the stream has buffered, else what a plain
// socket stream's descriptor has waiting (waiting for it as readExactly does), so each piece
// goes on to the file while it is fresh in the cache. A derived stream reads length bytes
// exactly, through its own interface.
int readPiece(InputStream* stream, char* bytes, int length, int idle) {
    bool direct = typeid(*stream) == typeid(InputStream) && stream->getDescriptor() >= 0;
    if (!direct || stream->available() > 0) {
        int n = direct ? std::min(length, stream->available()) : length;
        readExactly(stream, bytes, n, idle);
        return n;
    }
    for (;;) {
        // Mostly bytes are waiting already: the wait comes only when the first try finds none.
        ssize_t r =
            ::recv(stream->getDescriptor(), bytes, static_cast<size_t>(length), MSG_DONTWAIT);
        if (r < 0 && errno == ENOTSOCK) {
            readExactly(stream, bytes, length, idle);
            return length;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!stream->waitForInput(idle > 0 ? Clock::now() + idle : 0) && idle > 0)
                throw new Exception("nothing received for %d seconds: connection closed", idle);
            continue;
        }
        if (r < 1) throw new Exception("unexpected end of inStream");
        theCounters().bytesUploaded(static_cast<int>(r));
        return static_cast<int>(r);
    }
}

// Moves at least one and at most length bytes that the socket of a plain stream has waiting
// into the pipe (waiting for them as readPiece does), so they reach the file without a copy
// through this process. Only bytes already there are spliced: a splice from a blocking socket
// would wait without the idle limit. 0 when this piece is for readPiece (the end of the input,
// an error), with refused set when the socket cannot be spliced from at all.
// idle: the idle limit in seconds (0: none).
int splicePiece(InputStream* stream, SplicePipe& pipe, int length, int idle, bool* refused) {
    const int socket = stream->getDescriptor();
    bool waited = false;
    for (;;) {
        int waiting = 0;
        if (::ioctl(socket, FIONREAD, &waiting) != 0) return 0;
        if (waiting > 0) {
            ssize_t r = pipe.takeFrom(socket, static_cast<size_t>(std::min(length, waiting)));
            if (r > 0) {
                theCounters().bytesUploaded(static_cast<int>(r));
                return static_cast<int>(r);
            }
            *refused = r < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP);
            return 0;
        }
        // Readable with nothing queued: the end of the input or an error, which readPiece tells.
        if (waited) return 0;
        if (!stream->waitForInput(idle > 0 ? Clock::now() + idle : 0) && idle > 0)
            throw new Exception("nothing received for %d seconds: connection closed", idle);
        waited = true;
    }
}

// True for a plain socket stream whose bytes may go into fd by splicing: fd is not opened for
// appending (a pipe cannot splice to such a file).
bool canSplice(InputStream* stream, int fd) {
    if (typeid(*stream) != typeid(InputStream) || stream->getDescriptor() < 0) return false;
    struct stat source;
    if (::fstat(stream->getDescriptor(), &source) != 0 || !S_ISSOCK(source.st_mode)) return false;
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0;
}

// The file name of a track path ("track002.wav").
std::string trackName(const String& path) {
    std::string text(path.cStr());
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool isAudioTrackName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0;
}

bool isRealDirectory(const String& path) {
    struct stat info;
    return path.length() > 0 && ::lstat(path.cStr(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct Times {
    struct timespec both[2];
    explicit Times(long long time) {
        both[0].tv_sec = static_cast<time_t>(time);
        both[0].tv_nsec = 0;
        both[1] = both[0];
    }
};

void setFileTimes(int fd, long long time) {
    Times times(time);
    ::futimens(fd, times.both);
}

// The times of path itself, never of what a link points to.
void setPathTimes(const char* path, long long time) {
    Times times(time);
    ::utimensat(AT_FDCWD, path, times.both, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TrackConverterFactory Session::setConverterFactory(TrackConverterFactory factory) {
    return converterFactory.exchange(factory);
}

Session::Session(Store& store, int connectionNumber, const String& id, const String& directory)
    : store(store),
      connectionNumber(connectionNumber),
      id(id),
      directory(directory),
      openFile(-1),
      currentTrackNumber(0),
      files(0),
      tracks(0),
      total(0),
      totalAtFileStart(0),
      totalAtTrackStart(0),
      uploadDiscarded(false),
      links(0) {
    struct stat info;
    if (::stat(directory.cStr(), &info) != 0) {
        String withSlash(directory);
        withSlash.append("/");
        Process::makeParentDirs(withSlash.cStr());
        if (!SessionInfoFile::createEmpty(directory.cStr()))
            throw new Exception("internal error: Cannot create infofile.");
        return;
    }
    SessionCounts counts = SessionInfoFile::read(directory.cStr());
    files = counts.files;
    tracks = counts.tracks;
    total = counts.sizeInKBytes * 1024;
}

Session::~Session() {
    if (converter) {
        try {
            closeAudioTrack();
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog().print(1, temp.append("Session::~Session: ").append(e->text));
        }
    }
    // A file whose upload never ended (the client went, or closed the session first) is not
    // known to be whole: it is dropped rather than written to a disc later.
    if (openFile >= 0) discardOpenFile(totalAtFileStart);
    writeInfo();
    closeInfoFile();
    store.unregister(this, connectionNumber);
    if (store.settings()->removeSessions) {
        try {
            store.removeSession(id.cStr());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog().print(1, temp.append("Session::~Session: ").append(e->text));
        }
    }
}

int Session::saveInfo(bool flushed) {
    SessionCounts counts;
    counts.files = files;
    counts.tracks = tracks;
    counts.sizeInKBytes = (total + 1023) / 1024;
    int error;
    if (flushed) {
        // The file is replaced: the descriptor kept for updates would reach the old one.
        closeInfoFile();
        error = SessionInfoFile::write(directory.cStr(), counts);
    } else {
        if (infoFile < 0) infoFile = SessionInfoFile::openForUpdate(directory.cStr());
        error = SessionInfoFile::update(directory.cStr(), counts, infoFile);
    }
    if (error != 0) {
        theLog().print(1, temp.append("Session: cannot save the session info of ")
                              .append(directory)
                              .append(": ")
                              .append(std::strerror(error)));
    }
    return error;
}

bool Session::writeInfo() {
    return saveInfo(true) == 0;
}

void Session::closeInfoFile() {
    if (infoFile >= 0) ::close(infoFile);
    infoFile = -1;
}

// ---------------------------------------------------------------------------------------------
// Names below the current track

String Session::inTrack(const char* name) const {
    std::string relative(name);
    size_t start = relative.find_first_not_of('/');
    relative = start == std::string::npos ? "" : relative.substr(start);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    String path(currentTrack);
    if (!relative.empty()) path.append("/").append(relative.c_str());
    return path;
}

void Session::ensureDataTrack() {
    // A track that is a link (linkTrack) is no place for uploads either.
    if (!isRealDirectory(currentTrack)) newTrack("dir", true);
}

void Session::checkLinks(const char* name) {
    // Every prefix is checked, the track itself included, whether or not linkFile was used:
    // a linked track or a linked file must never lead a write out of the session.
    std::string path(currentTrack.cStr());
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISLNK(info.st_mode)) throw new Exception("file name contains link");
    const char* p = name;
    while (*p) {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* end = std::strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        path.append("/").append(p, length);
        p += length;
        if (::lstat(path.c_str(), &info) != 0) return;  // nothing below can exist
        if (S_ISLNK(info.st_mode)) throw new Exception("file name contains link");
    }
}

// ---------------------------------------------------------------------------------------------
// Uploads

// Uploads are written beside the tracks and moved to their name when they end, so a daemon
// killed in the middle of one leaves no cut-off file in a track that a later burn would write.
String Session::partialPath() const {
    String path(directory);
    path.append("/.upload");
    return path;
}

bool Session::closeOpenFile() {
    if (openFile < 0) return true;
    ::close(openFile);
    openFile = -1;
    String partial = partialPath();
    // The file's directories are made only when missing (most files go into one that exists).
    bool moved = ::rename(partial.cStr(), currentFile.cStr()) == 0;
    if (!moved && errno == ENOENT) {
        Process::makeParentDirs(currentFile.cStr());
        moved = ::rename(partial.cStr(), currentFile.cStr()) == 0;
    }
    if (!moved) {
        theLog().print(1, temp.append("Session: cannot move the upload to ").append(currentFile));
    }
    return moved;
}

void Session::requireFileName(const char* name) {
    const char* last = nullptr;
    size_t lastLength = 0;
    for (const char* p = name; *p;) {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* end = std::strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        last = p;
        lastLength = length;
        p += length;
    }
    std::string lastName = last == nullptr ? "" : std::string(last, lastLength);
    // Such a name is the track or a directory: replacing or removing "it" would empty them.
    if (lastName.empty() || lastName == "." || lastName == "..")
        throw new Exception("file name names no file");
}

void Session::putFileStart(const char* name) {
    startUpload(name, true);
}

void Session::startUpload(const char* name, bool probe) {
    requireFileName(name);
    closeOpenFile();
    uploadDiscarded = false;
    ensureDataTrack();
    checkLinks(name);
    currentFile = inTrack(name);
    removeTree(currentFile.cStr());
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    if (probe) {
        // The name must be creatable now, so that moving the upload there at its end (a later
        // command) cannot fail.
        int made = ::open(currentFile.cStr(), flags, 0666);
        if (made < 0 && errno == ENOENT) {
            Process::makeParentDirs(currentFile.cStr());
            made = ::open(currentFile.cStr(), flags, 0666);
        }
        if (made < 0) {
            theLog().print(3, "Session::putFileStart: fopen");
            throw new Exception("cannot open file");
        }
        ::close(made);
        ::unlink(currentFile.cStr());
    }
    String partial = partialPath();
    openFile = ::open(partial.cStr(), flags, 0666);
    if (openFile < 0) {
        theLog().print(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    files += 1;
    totalAtFileStart = total;
}

void Session::putFileContinue(const char* data, int length) {
    if (openFile < 0) {
        theLog().print(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    try {
        copy(data, length, openFile);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        discardOpenFile(totalAtFileStart);
        throw guard.release();
    }
}

void Session::putFileContinue(InputStream* stream, long long n) {
    if (openFile < 0) {
        stream->skip(n);
        theLog().print(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    try {
        copy2(stream, openFile, n);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        discardOpenFile(totalAtFileStart);
        throw guard.release();
    }
}

bool Session::endFile(int mode, long long time) {
    if (mode >= 0) {
        ::fchmod(openFile, static_cast<mode_t>(mode & 07777));
        setFileTimes(openFile, time);
    }
    return closeOpenFile();
}

void Session::putFileEnd(int mode, long long time) {
    if (openFile < 0) {
        // The client must not take the file for stored: its upload was cut off and dropped.
        if (uploadDiscarded) {
            uploadDiscarded = false;
            throw new Exception("file not stored: its upload failed");
        }
        return;
    }
    endFile(mode, time);
    // The counts on disk follow every stored file, so they survive a daemon that is killed.
    // They are rewritten in place, without a flush: replacing the file (a rename, which ext4
    // flushes) would cost more than storing a small file. The session's end flushes them.
    int error = saveInfo(false);
    if (error != 0) refuseUnrecordedFile(error);
}

// A stored file whose count could not be saved (a full disk) would be lost or miscounted after
// a restart: it is taken out again, so what the disk holds matches the info file, and the client
// is told the file was not stored.
void Session::refuseUnrecordedFile(int error) {
    ::unlink(currentFile.cStr());
    files -= 1;
    store.releaseKBytes((total - totalAtFileStart) / 1024);
    total = totalAtFileStart;
    throw new Exception("cannot save the session info: %s", std::strerror(error));
}

void Session::putFile(const char* name, InputStream* stream, long long n, int mode,
                      long long time) {
    try {
        // The whole file comes with this command: whether its name can be made is seen when it
        // is moved there, which costs less than trying it before (most files are small).
        startUpload(name, false);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        stream->skip(n);
        throw guard.release();
    }
    try {
        copy2(stream, openFile, n);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        discardOpenFile(totalAtFileStart);
        uploadDiscarded = false;  // the failure is this command's own reply
        throw guard.release();
    }
    if (!endFile(mode, time)) {
        ::unlink(partialPath().cStr());
        forgetFile(totalAtFileStart);
        throw new Exception("cannot open file");
    }
    // The counts on disk follow every stored file, so they survive a daemon that is killed.
    int error = saveInfo(false);
    if (error != 0) refuseUnrecordedFile(error);
}

// A file whose upload failed (the client vanished, the session or the spool is full) is cut
// short: it must neither stay in the session nor count, or a later burn would write it as if
// it were whole. The store counted its chunks as they came: they are given back too, or every
// refused upload would leave phantom KB that later evict sessions for nothing.
void Session::discardOpenFile(long long totalBefore) {
    ::close(openFile);
    openFile = -1;
    ::unlink(partialPath().cStr());
    forgetFile(totalBefore);
    uploadDiscarded = true;
}

void Session::forgetFile(long long totalBefore) {
    files -= 1;
    store.releaseKBytes((total - totalBefore) / 1024);
    total = totalBefore;
    writeInfo();
}

void Session::putDummy(const char* name, const char* content, long long size, int mode,
                       long long time) {
    putFileStart(name);
    try {
        long long length = static_cast<long long>(std::strlen(content));
        copy(content, static_cast<int>(length), openFile);
        if (length < size) {
            std::unique_ptr<char[]> zeros(new char[zeroPiece]());
            for (long long left = size - length; left > 0; left -= zeroPiece) {
                copy(zeros.get(), static_cast<int>(std::min<long long>(left, zeroPiece)), openFile);
            }
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // A placeholder shorter than its header says would make the image lie about the file.
        discardOpenFile(totalAtFileStart);
        uploadDiscarded = false;
        throw guard.release();
    }
    putFileEnd(mode, time);
}

// ---------------------------------------------------------------------------------------------
// Copying through the store

void Session::checkLimit(long long length, const char* noDescriptorText, int fd) const {
    long long limitKB = static_cast<long long>(store.settings()->maxMBytesPerSession) * 1024;
    if ((total + length + 1023) / 1024 > limitKB) throw new Exception("session too big");
    if (fd < 0) throw new Exception("%s", noDescriptorText);
}

void Session::copy(const char* data, int length, int fd) {
    checkLimit(length, "Session::copy: fd == -1", fd);
    // Every chunk counts whole KB, as the store accounts it.
    total += (static_cast<long long>(length) + 1023) / 1024 * 1024;
    store.writeData(data, length, fd);
}

void Session::copy2(InputStream* stream, int fd, long long n) {
    long long unread = n;
    try {
        checkLimit(n, "Session::copy2: fd == -1", fd);
        int idle = uploadIdleSeconds(*store.settings());
        if (!buffer) buffer.reset(new char[chunkSize]);
        char* bytes = buffer.get();
        SplicePipe* through = spliceTo(stream, fd);
        while (unread > 0) {
            int chunk = static_cast<int>(std::min<long long>(unread, chunkSize));
            total += (static_cast<long long>(chunk) + 1023) / 1024 * 1024;
            store.admitChunk(chunk);
            for (int done = 0; done < chunk;) {
                // What the line reader holds first; then the socket's bytes go through the pipe.
                int piece = 0;
                if (through != nullptr && stream->available() == 0) {
                    bool refused = false;
                    piece = splicePiece(stream, *through, chunk - done, idle, &refused);
                    if (refused) through = refuseSplice();
                }
                if (piece > 0) {
                    unread -= piece;
                    done += piece;
                    store.writeFromPipe(*through, piece, fd, bytes);
                    continue;
                }
                piece = readPiece(stream, bytes, chunk - done, idle);
                unread -= piece;
                done += piece;
                store.writePiece(bytes, piece, fd);
            }
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // A stalled client's remaining bytes may never come: its connection is closed instead.
        if (unread > 0 && !stream->deadlinePassed()) stream->skip(unread);
        throw guard.release();
    }
}

SplicePipe* Session::spliceTo(InputStream* stream, int fd) {
    if (spliceRefused || !canSplice(stream, fd)) return nullptr;
    // Without a pipe (the descriptor limit) the bytes are copied through the buffer instead.
    if (!pipe) pipe = SplicePipe::open(chunkSize);
    return pipe.get();
}

SplicePipe* Session::refuseSplice() {
    spliceRefused = true;
    pipe.reset();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Links and directories

void Session::linkFile(const char* source, const char* name) {
    requireFileName(name);
    ensureDataTrack();
    checkLinks(name);
    String target = inTrack(name);
    Process::makeParentDirs(target.cStr());
    // A link that was not made must not be answered as made.
    if (::symlink(source, target.cStr()) != 0) throw new Exception("cannot link file");
    links += 1;
}

bool Session::linkOpenFile(int fd, const char* name) {
    ensureDataTrack();
    checkLinks(name);
    String target = inTrack(name);
    Process::makeParentDirs(target.cStr());
    char opened[64];
    std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, opened, AT_FDCWD, target.cStr(), AT_SYMLINK_FOLLOW) != 0) return false;
    links += 1;
    return true;
}

void Session::makeDir(const char* name, long long time) {
    ensureDataTrack();
    checkLinks(name);
    String path = inTrack(name);
    String withSlash(path);
    withSlash.append("/");
    Process::makeParentDirs(withSlash.cStr());
    setPathTimes(path.cStr(), time);
}

void Session::removeFile(const char* name) {
    requireFileName(name);
    ensureDataTrack();
    checkLinks(name);
    String path = inTrack(name);
    Process::makeParentDirs(path.cStr());
    removeTree(path.cStr());
}

// ---------------------------------------------------------------------------------------------
// Tracks

int Session::newTrack(const char* type, bool raw) {
    if (converter) closeAudioTrack();
    const char* suffix = "";
    if (isType(type, "image") || isType(type, "iso")) {
        suffix = ".iso";
    } else if (isType(type, "inf") && currentTrack.length() > 0) {
        std::string path(currentTrack.cStr());
        size_t slash = path.rfind('/');
        size_t nameLength = path.size() - (slash == std::string::npos ? 0 : slash + 1);
        if (nameLength >= 4) {
            path.resize(path.size() - 4);
            path += ".inf";
            currentTrack.assign(path.c_str());
            return currentTrackNumber;
        }
    } else if (isType(type, "wav") || isType(type, "mp3") || isType(type, "ogg")) {
        suffix = ".wav";
        TrackConverterFactory factory = converterFactory.load();
        if (!raw && factory != nullptr) converter.reset(factory(type, *store.settings()));
    }
    tracks += 1;
    totalAtTrackStart = total;
    char name[64];
    std::snprintf(name, sizeof name, "/track%03d%s", tracks, suffix);
    currentTrack.assign(directory);
    currentTrack.append(name);
    currentTrackNumber = tracks;
    return tracks;
}

void Session::drainConverter() {
    try {
        const char* block = nullptr;
        while (converter->getOutput(&block) > 0) {
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
}

void Session::storeTrack(InputStream* stream, long long n) {
    FdGuard file{
        ::open(currentTrack.cStr(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)};
    if (file.fd < 0) {
        stream->skip(n);
        throw new Exception("cannot store track");
    }
    try {
        if (converter) {
            converter->setInput(stream);
            converter->addInput(n);
            const char* block = nullptr;
            int length;
            while ((length = converter->getOutput(&block)) > 0) copy(block, length, file.fd);
        } else {
            copy2(stream, file.fd, n);
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // The client hears that this audio track failed: none of it stays to be written.
        if (converter) {
            drainConverter();
            dropAudioTrack();
        }
        throw guard.release();
    }
    // A decoder that has already given up tells it now, while the client still uploads.
    std::string failure = converter ? converter->failure() : std::string();
    if (!failure.empty()) {
        dropAudioTrack();
        throw new Exception("audio track not converted: %s", failure.c_str());
    }
}

// The audio track being uploaded did not convert: it goes, with its KB and its number, so
// that the session holds only tracks that a job can write.
void Session::dropAudioTrack() {
    converter.reset();
    ::unlink(currentTrack.cStr());
    store.releaseKBytes((total - totalAtTrackStart) / 1024);
    total = totalAtTrackStart;
    tracks -= 1;
    currentTrack.assign("");
    currentTrackNumber = tracks;
    writeInfo();
}

void Session::closeAudioTrack() {
    theLog().debug("audioToWAV", "%s", "Session::closeAudioTrack()");
    if (!converter) {
        theLog().print(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    converter->endInput();
    FdGuard file{::open(currentTrack.cStr(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    try {
        if (file.fd >= 0) {
            ::lseek(file.fd, 0, SEEK_END);
            const char* block = nullptr;
            int length;
            while ((length = converter->getOutput(&block)) > 0) copy(block, length, file.fd);
            std::string failure = converter->failure();
            if (!failure.empty()) {
                // The client was told the pieces were stored: the track stays, empty, so that
                // a job refuses the session instead of writing one track fewer.
                if (::ftruncate(file.fd, 0) != 0) ::unlink(currentTrack.cStr());
                throw new Exception("audio track %s not converted: %s",
                                    trackName(currentTrack).c_str(), failure.c_str());
            }
            converter->writeHeader(file.fd);
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        drainConverter();
        converter.reset();
        throw guard.release();
    }
    converter.reset();
    theLog().debug("audioToWAV", "%s", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const char* path, const char* type) {
    bool wav = isType(type, "wav");
    bool cdAudio = wav && readWavHeader(path).isCDAudio();
    if (!isType(type, "mp3") && !isType(type, "ogg") && (!wav || cdAudio)) {
        newTrack(type, true);
        if (::symlink(path, currentTrack.cStr()) != 0) throw new Exception("cannot store track");
        return;
    }
    FdGuard source{::open(path, O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0)
        throw new Exception(
            temp.append("Cannot open track ").append(path).append(" on the server"));
    InputStream stream(source.fd, chunkSize);
    newTrack(type, false);
    struct stat info;
    long long size = ::fstat(source.fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    storeTrack(&stream, size);
}

String Session::firstTrack() {
    if (converter) closeAudioTrack();
    currentTrackNumber = 0;
    return nextTrack();
}

// The track with the next number. A number that was given out but never made into a track (an
// upload into a new data track that failed at once) is passed over: a job never stops short of
// the tracks that follow it.
String Session::nextTrack() {
    DIR* dir = ::opendir(directory.cStr());
    if (dir == nullptr) return String();
    std::string found;
    long foundNumber = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        size_t length = std::strlen(name);
        if (std::strncmp(name, "track", 5) != 0) continue;
        if (length >= 4 && std::strcmp(name + length - 4, ".inf") == 0) continue;
        const char* digits = name + 5;
        if (*digits < '0' || *digits > '9') continue;
        long number = std::strtol(digits, nullptr, 10);
        if (number <= currentTrackNumber || (!found.empty() && number >= foundNumber)) continue;
        found = name;
        foundNumber = number;
    }
    ::closedir(dir);
    if (found.empty()) return String();
    String path(directory);
    path.append("/").append(found.c_str());
    struct stat info;
    if (::stat(path.cStr(), &info) != 0) return String();
    // An audio track that could not be converted is refused, never left out.
    if (isAudioTrackName(found) && info.st_size == 0)
        throw new Exception("audio track %s holds no audio (it could not be converted)",
                            found.c_str());
    currentTrack = path;
    currentTrackNumber = static_cast<int>(foundNumber);
    return path;
}
