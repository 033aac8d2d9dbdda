// Upload of local files (see Uploader.h). Untrusted input: local names and file contents, sent
// as they are; a name is always one percent-encoded argument, so no name can add words to a
// command. Symbolic links are followed (the disc holds what they point at); other special files
// are skipped with a note. A file that changes size while it is sent fails the upload.
#include "client/Uploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/NameEncoding.h"

namespace tukp {

namespace {

// Because symbolic links are followed, a link to a parent directory makes the tree endless; this
// bounds the recursion of collect(). The source itself is depth 0.
const int maxDepth = 64;

bool endsWithIgnoreCase(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    // Without this check a text shorter than the suffix would make the pointer below start before
    // the text.
    if (text.size() < length) return false;
    return strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

// Trailing slashes are dropped first: "a/b//" gives "b", and a path without a slash is returned as
// it is.
std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Closes the file on every way out of the send methods, which throw on a refusal or a read error.
struct FileGuard {
    int fd;
    ~FileGuard() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirGuard {
    DIR* dir;
    ~DirGuard() {
        if (dir) closedir(dir);
    }
};

}  // namespace

// The directory test comes first, so a directory named "x.iso" is uploaded as a tree. Special
// files are not sorted out here; addEntry() skips them.
SourceKind classifySource(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        throw UploadError("cannot read " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) return SourceKind::Directory;
    if (endsWithIgnoreCase(path, ".iso")) return SourceKind::Image;
    if (!audioType(path).empty()) return SourceKind::Audio;
    return SourceKind::File;
}

// Case is ignored but the result is lower case: "SONG.MP3" gives "mp3". An empty result means the
// file is not audio.
std::string audioType(const std::string& path) {
    for (const char* type : {"wav", "mp3", "ogg"}) {
        if (endsWithIgnoreCase(path, (std::string(".") + type).c_str())) return type;
    }
    return "";
}

// Works in two passes: all sources are listed and their sizes added up, then sendEntries() sends
// them. An unreadable path found while listing thus fails before anything is sent, and the
// progress total is known from the start. The entries are never cleared, so an Uploader serves one
// call; a second would send the first call's entries again.
void Uploader::upload(const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
        SourceKind kind = classifySource(source);
        size_t before = entries.size();
        if (kind == SourceKind::Directory) {
            collect(source, "", 0);
            // Keeps trackTypes as long as entries, since sendEntries() uses one index for both.
            // The new elements are empty, so audio files and images inside a directory are sent as
            // plain files.
            trackTypes.resize(entries.size());
            continue;
        }
        addEntry(source, baseName(source));
        // addEntry() skipped a special file; a track type pushed for it would shift the types of
        // all later entries.
        if (entries.size() == before) continue;
        trackTypes.push_back(kind == SourceKind::Image   ? "iso"
                             : kind == SourceKind::Audio ? audioType(source)
                                                         : "");
    }
    // From here a Ctrl-C stops the upload at once (the server drops the file it was receiving).
    Stage before = protocol.stage();
    protocol.setStage(Stage::Upload);
    try {
        sendEntries();
    } catch (const Interrupted&) {
        throw Interrupted("the upload was interrupted: nothing is written");
    }
    protocol.setStage(before);
    progress.upload(sentBytes, totalBytes);
}

// The loop ends early once settle() has recorded a refusal; the last settleAll() then takes the
// outstanding replies and throws it.
void Uploader::sendEntries() {
    for (size_t i = 0; i < entries.size() && refusal.empty(); i++) {
        if (trackTypes[i].empty()) {
            sendEntry(entries[i]);
        } else {
            settleAll();  // a track starts only after the files before it are stored
            sendTrack(trackTypes[i], entries[i]);
        }
    }
    settleAll();
}

void Uploader::addEntry(const std::string& localPath, const std::string& remotePath) {
    struct stat info;
    if (::stat(localPath.c_str(), &info) != 0) {
        throw UploadError("cannot read " + localPath + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
        progress.note("skipping " + localPath + " (not a regular file)");
        return;
    }
    // The size recorded here is the one later announced to the server and sent. The mask drops the
    // file type bits and keeps the permissions with setuid, setgid and sticky.
    Entry entry{localPath,
                remotePath,
                S_ISDIR(info.st_mode),
                S_ISREG(info.st_mode) ? static_cast<long long>(info.st_size) : 0,
                static_cast<unsigned>(info.st_mode & 07777),
                static_cast<long long>(info.st_mtime)};
    totalBytes += entry.size;
    entries.push_back(entry);
}

// Adds each directory before its contents, so its mkdir is sent before anything inside it. With an
// empty remoteDir names go to the top: "x", then "x/y" one level down.
void Uploader::collect(const std::string& localDir, const std::string& remoteDir, int depth) {
    if (depth > maxDepth) throw UploadError("directories nested too deep below " + localDir);
    DirGuard dir{opendir(localDir.c_str())};
    if (!dir.dir) throw UploadError("cannot read " + localDir + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* item = readdir(dir.dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // readdir gives names in no particular order; sorting makes the upload order repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string local = localDir + "/" + name;
        std::string remote = remoteDir.empty() ? name : remoteDir + "/" + name;
        // When addEntry() skips an item, entries.back() is still an earlier entry and may be a
        // directory; the comparison of sizes prevents a descent into the skipped item.
        size_t before = entries.size();
        addEntry(local, remote);
        if (entries.size() > before && entries.back().directory) collect(local, remote, depth + 1);
    }
}

void Uploader::expectOk(const Reply& reply, const std::string& what) {
    if (!reply.ok) throw UploadRefused(what + ": " + reply.text);
}

void Uploader::post(const std::string& line, long long bytes, const std::string& what,
                    const std::function<void()>& sendData) {
    protocol.post(line, sendData);
    posted.push_back(Posted{what, bytes});
    postedBytes += bytes;
    // At either limit only the oldest reply is taken: the 256th command leaves 255 on the way.
    // Below both limits keep equals the queue length and settle() does nothing.
    settle(posted.size() >= maxPosted || postedBytes >= maxPostedBytes ? posted.size() - 1
                                                                       : posted.size());
}

// Replies carry no name here, so they are matched to commands by order: each belongs to the front
// of the queue.
void Uploader::settle(size_t keep) {
    while (posted.size() > keep) {
        Reply reply = protocol.nextReply();
        // Later refusals are dropped, but their replies are still taken to keep the queue and the
        // replies in step.
        if (!reply.ok && refusal.empty()) refusal = posted.front().what + ": " + reply.text;
        postedBytes -= posted.front().bytes;
        posted.pop_front();
    }
}

void Uploader::settleAll() {
    settle(0);
    if (!refusal.empty()) throw UploadRefused(refusal);
}

void Uploader::sendEntry(const Entry& entry) {
    if (!entry.directory) {
        sendFile(entry);
        return;
    }
    char mode[16];
    // The mode is sent in octal digits, 0755 as "755".
    std::snprintf(mode, sizeof mode, "%o", entry.mode);
    post("mkdir " + encodeArgument(entry.remotePath) + " " + mode + " " +
             std::to_string(entry.mtime),
         0, entry.localPath);
}

// Up to and including pieceSize a file is one posted putFile, an empty one with size 0. A larger
// file is sent as start, pieces and end, each waiting for its reply; mode and time go with the
// end.
void Uploader::sendFile(const Entry& entry) {
    FileGuard file{::open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw UploadError("cannot read " + entry.localPath + ": " + std::strerror(errno));
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", entry.mode);
    std::string name = encodeArgument(entry.remotePath);
    std::string tail = std::string(mode) + " " + std::to_string(entry.mtime);
    if (entry.size <= pieceSize) {
        std::string line = "putFile " + name + " " + std::to_string(entry.size) + " " + tail;
        // The callback borrows the descriptor and the entry by reference, so it has to run before
        // this method returns and FileGuard closes the file.
        post(line, entry.size, entry.localPath,
             [&] { sendContent(file.fd, entry.size, entry.localPath); });
        return;
    }
    // Reports a refusal of an earlier file before this large one is started.
    settleAll();
    expectOk(protocol.command("putFileStart " + name), entry.localPath);
    // A file of 2.5 GiB goes as 1, 1 and 0.5 GiB. The descriptor keeps its position between the
    // pieces, so each continues where the last ended.
    for (long long left = entry.size; left > 0; left -= pieceSize) {
        long long piece = std::min(left, pieceSize);
        expectOk(protocol.commandWithData("putFileContinue " + std::to_string(piece),
                                          [&] { sendContent(file.fd, piece, entry.localPath); }),
                 entry.localPath);
    }
    expectOk(protocol.command("putFileEnd " + tail), entry.localPath);
}

void Uploader::sendTrack(const std::string& type, const Entry& entry) {
    FileGuard file{::open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw UploadError("cannot read " + entry.localPath + ": " + std::strerror(errno));
    }
    std::string kind = type;
    // The test of "at" lets the body run once for an empty file, which still sends one putTrack
    // with 0 bytes.
    for (long long left = entry.size, at = 0; left > 0 || at == 0; at++) {
        long long piece = std::min(left, pieceSize);
        expectOk(protocol.commandWithData("putTrack " + kind + " " + std::to_string(piece),
                                          [&] { sendContent(file.fd, piece, entry.localPath); }),
                 entry.localPath);
        left -= piece;
        kind = "continue";  // the rest of a large track is appended to it
        if (left <= 0) break;
    }
}

// Sends exactly count bytes or throws; bytes appended to the file after its size was recorded are
// not sent. The static buffer is shared by all calls, so two must not run at the same time.
void Uploader::sendContent(int fd, long long count, const std::string& path) {
    static char chunk[262144];
    while (count > 0) {
        ssize_t n =
            ::read(fd, chunk, static_cast<size_t>(std::min<long long>(count, sizeof chunk)));
        // The SIGINT handler is installed without restart, so a read can return early with nothing
        // lost; it is repeated.
        if (n < 0 && errno == EINTR) continue;
        // Covers both the end of the file and a read error.
        if (n <= 0) {
            // The server waits for the announced bytes; without them the connection is lost.
            throw ConnectionError(path + " became shorter while it was sent");
        }
        protocol.connection().sendBytes(chunk, static_cast<size_t>(n));
        count -= n;
        sentBytes += n;
        progress.upload(sentBytes, totalBytes);
    }
}

}  // namespace tukp
