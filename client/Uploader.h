// Uploads local files into the open session: a directory tree (directories with "mkdir", files
// with "putFile", modes and modification times kept, names in percent form), an ISO image as an
// image track, audio files as audio tracks. Reads the local file system (names may hold any
// byte); fails with UploadError naming the file, or with the server's error text.
#pragma once

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/Progress.h"
#include "client/Protocol.h"

namespace tukp {

// A local file that cannot be read.
class UploadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refused an upload command; what() is the file and the server's text.
class UploadRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one argument of "burn" or "image" is.
enum class SourceKind { Directory, Image, Audio, File };
SourceKind classifySource(const std::string& path);
// The track type for an audio file ("wav", "mp3", "ogg"), from its suffix.
std::string audioType(const std::string& path);

class Uploader {
public:
    Uploader(Protocol& protocol, Progress& progress) : protocol(protocol), progress(progress) {}

    // Uploads every source in order; a directory's contents go to the top of the session.
    void upload(const std::vector<std::string>& sources);

    // Files above this size go in pieces (the server's sizes are 32-bit numbers).
    static constexpr long long pieceSize = 1LL << 30;
    // Commands of small files and directories on the way before their replies are taken: a
    // reply per file would cost a round trip per file.
    static constexpr size_t maxPosted = 256;
    static constexpr long long maxPostedBytes = 8LL << 20;

private:
    struct Entry {
        std::string localPath;
        std::string remotePath;  // relative, "/"-separated, not encoded
        bool directory;
        long long size;
        unsigned mode;
        long long mtime;
    };
    void collect(const std::string& localDir, const std::string& remoteDir, int depth);
    void addEntry(const std::string& localPath, const std::string& remotePath);
    void sendEntries();
    void sendEntry(const Entry& entry);
    void sendFile(const Entry& entry);
    void sendTrack(const std::string& type, const Entry& entry);
    // Sends count bytes of the open file from its current position.
    void sendContent(int fd, long long count, const std::string& path);
    void expectOk(const Reply& reply, const std::string& what);
    // Sends a command of the upload without waiting for its reply (what names the local file
    // for an error), then takes replies while too many are on the way.
    void post(const std::string& line, long long bytes, const std::string& what,
              const std::function<void()>& sendData = nullptr);
    // Takes replies until at most keep commands are on the way. The first refusal is kept;
    // once there is one nothing more is posted.
    void settle(size_t keep);
    // Takes every outstanding reply; throws the first refusal.
    void settleAll();

    struct Posted {
        std::string what;
        long long bytes;
    };
    std::deque<Posted> posted;
    long long postedBytes = 0;
    std::string refusal;  // the first refused command: file and the server's text

    Protocol& protocol;
    Progress& progress;
    std::vector<Entry> entries;
    std::vector<std::string> trackTypes;  // per entry: "" for files, else the track type
    long long totalBytes = 0;
    long long sentBytes = 0;
};

}  // namespace tukp
