// The commands that look into the server's export tree: "list" (the entries of a directory)
// and "stat" (one entry, with the file count and size of a directory tree), and the playing
// time of the audio files among them. Untrusted input: the decoded path argument, and the names
// and contents of the files in the tree (names are encoded before they are sent; audio headers
// are read with bounds). A path with a ".." component is refused, and a path whose real
// location (after the links in it) lies outside the export tree is treated as missing, so
// neither command ever shows anything outside it: a link inside the tree is listed as what it
// names only when that lies inside the tree too, and the tree walk never follows links. Failures
// throw an Exception with the reply text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "spool/TrackWavHeader.h"

namespace {

// The tree walk of "stat" goes this many directory levels deep, the named one included.
constexpr int maxTreeLevels = 10;
// "stat" sends the tree's KB plus this, so the last ten digits always carry the KB.
constexpr long long treeSizeOffset = 1000000000LL;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool endsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Opens a plain file for reading without following a link at its last component.
FilePtr openAudioFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FilePtr();
    FILE* file = ::fdopen(fd, "re");
    if (file == nullptr) ::close(fd);
    return FilePtr(file);
}

uint32_t little32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Playing time of a WAV file: data bytes / bytes per second (the header reader of the tracks);
// -1 when the file is no PCM WAV.
long long wavSeconds(const char* path) {
    try {
        TrackWavHeader header = TrackWavHeader::read(path);
        return header.byteRate <= 0 ? 0 : header.dataSize / header.byteRate;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return -1;
    }
}

// Bit rate in kbit/s of an MPEG audio frame header; index 0 (free format) counts as 1, and the
// values the standard leaves open (layer bits 00, index 15) as 0.
int mp3BitRate(int version, int layer, int index) {
    static const int mpeg1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int mpeg2[3][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    if (index == 0) return 1;
    if (layer < 1 || layer > 3 || index > 14) return 0;
    return version == 1 ? mpeg1[layer - 1][index] : mpeg2[layer - 1][index];
}

// Playing time of an MP3: file size / byte rate of the first frame header; -1 when no frame
// header is found.
long long mp3Seconds(const char* path) {
    FilePtr file = openAudioFile(path);
    if (!file) return -1;
    FILE* in = file.get();
    for (;;) {
        int c = std::fgetc(in);
        if (c == EOF) return -1;
        if (c != 0xFF) continue;
        int b1 = std::fgetc(in);
        if (b1 == EOF) return -1;
        if (b1 < 0xF0) continue;
        int version = (b1 & 0x08) ? 1 : 2;
        static const int layers[4] = {0, 3, 2, 1};
        int layer = layers[(b1 >> 1) & 3];
        int b2 = std::fgetc(in);
        if (b2 == EOF) return -1;
        if (b2 >= 0xF0) continue;
        if (std::fgetc(in) == EOF) return -1;  // the channel mode byte completes the header
        struct stat info;
        long long size = ::fstat(fileno(in), &info) == 0 ? info.st_size : 0;
        long long byteRate = static_cast<long long>(mp3BitRate(version, layer, b2 >> 4)) * 125;
        return byteRate < 1 ? 0 : size / byteRate;
    }
}

// Reads from in until the bytes of pattern (length n) have been seen in a row; false at the end.
bool skipPast(FILE* in, const char* pattern, size_t n) {
    size_t matched = 0;
    int c;
    while ((c = std::fgetc(in)) != EOF) {
        if (static_cast<char>(c) == pattern[matched]) {
            if (++matched == n) return true;
        } else {
            matched = static_cast<char>(c) == pattern[0] ? 1 : 0;
        }
    }
    return false;
}

// Playing time of an Ogg Vorbis file: the granule position of the last first-or-last page in
// its final 16 KB, divided by the sample rate; -1 when it has no Vorbis identification header.
long long oggSeconds(const char* path) {
    FilePtr file = openAudioFile(path);
    if (!file) return -1;
    FILE* in = file.get();
    struct stat info;
    long long size = ::fstat(fileno(in), &info) == 0 ? info.st_size : 0;
    if (!skipPast(in, "\x01vorbis", 7)) return -1;
    unsigned char ident[9];
    if (std::fread(ident, 1, sizeof ident, in) != sizeof ident) return -1;
    if (little32(ident) > 0) return -1;
    uint32_t sampleRate = little32(ident + 5);
    if (size >= 16384) std::fseek(in, static_cast<long>(size - 16384), SEEK_SET);
    uint64_t totalSamples = 0;
    while (skipPast(in, "OggS\0", 5)) {
        unsigned char page[9];
        if (std::fread(page, 1, sizeof page, in) != sizeof page) break;
        if ((page[0] & 0x06) == 0) continue;
        totalSamples = 0;
        for (int i = 8; i >= 1; i--) totalSamples = (totalSamples << 8) | page[i];
    }
    return sampleRate == 0 ? 0 : static_cast<long long>(totalSamples / sampleRate);
}

// The real location of path when it lies inside the export tree (or is its top); "" otherwise.
std::string resolveInsideExport(const char* path) {
    char top[PATH_MAX];
    char target[PATH_MAX];
    if (::realpath(theConfig().getActiveValue("exportDir").cStr(), top) == nullptr) return "";
    if (::realpath(path, target) == nullptr) return "";
    std::string root(top);
    std::string found(target);
    if (found == root) return found;
    if (root != "/") root += "/";
    return found.compare(0, root.size(), root) == 0 ? found : "";
}

// Files below the directory dirFd (level 1 is the named one) and their sizes in whole KB.
void walkTree(int dirFd, int level, long long& files, long long& kilobytes) {
    DirPtr dir(::fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info;
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode)) {
            files += 1;
            kilobytes += (static_cast<long long>(info.st_size) + 1023) / 1024;
            continue;
        }
        if (level >= maxTreeLevels) continue;
        int child = ::openat(::dirfd(dir.get()), entry->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walkTree(child, level + 1, files, kilobytes);
    }
}

void requireOneArgument(const Server& connection) {
    if (connection.argCount != 1) throw new Exception("error in command");
}

}  // namespace

void checkClientPath(const char* name) {
    const char* component = name;
    for (;;) {
        const char* end = std::strchr(component, '/');
        size_t length = end ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            throw new Exception("file name contains /../");
        }
        if (end == nullptr) return;
        component = end + 1;
    }
}

String exportPath(const char* name) {
    std::string path(theConfig().getActiveValue("exportDir").cStr());
    while (*name == '/') name++;
    path.append("/").append(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return String(path.c_str());
}

String audioListingText(const char* path, const char* name) {
    std::string text(name);
    const char* tag = nullptr;
    long long seconds = -1;
    if (endsWith(text, ".mp3") || endsWith(text, ".MP3")) {
        tag = " MP3 ";
        seconds = mp3Seconds(path);
    } else if (endsWith(text, ".ogg") || endsWith(text, ".OGG")) {
        tag = " OGG ";
        seconds = oggSeconds(path);
    } else if (endsWith(text, ".wav") || endsWith(text, ".WAV")) {
        tag = " WAV ";
        seconds = wavSeconds(path);
    }
    String result;
    if (tag != nullptr && seconds >= 0) result.append(tag).append(seconds);
    return result;
}

void commandList(Server& connection) {
    requireOneArgument(connection);
    checkClientPath(connection.argument(1));
    std::string directory = resolveInsideExport(exportPath(connection.argument(1)).cStr());
    DirPtr dir(directory.empty() ? nullptr : ::opendir(directory.c_str()));
    if (!dir) throw new Exception("not a directory");
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            // A link is shown as what it names only when that lies inside the tree.
            path = resolveInsideExport(path.c_str());
            if (!path.empty() && ::stat(path.c_str(), &info) != 0) continue;
        }
        String line(S_ISDIR(info.st_mode) ? "d " : "f ");
        line.append(static_cast<long long>(info.st_size)).append(" ");
        line.append(encodeName(entry->d_name));
        if (!path.empty() && S_ISREG(info.st_mode)) {
            line.append(audioListingText(path.c_str(), entry->d_name));
        }
        connection.message("HINT", "%s", line.cStr());
    }
    connection.ok("%s", "list done");
}

void commandStat(Server& connection) {
    requireOneArgument(connection);
    checkClientPath(connection.argument(1));
    std::string path = resolveInsideExport(exportPath(connection.argument(1)).cStr());
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) throw new Exception("does not exist");
    String line(S_ISDIR(info.st_mode) ? "d " : "f ");
    line.append(static_cast<long long>(info.st_size));
    if (S_ISDIR(info.st_mode)) {
        long long files = 0;
        long long kilobytes = 0;
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) walkTree(fd, 1, files, kilobytes);
        line.append(" treeSizeKB ").append(files).append(kilobytes + treeSizeOffset);
    } else if (S_ISREG(info.st_mode)) {
        std::string name = path.substr(path.rfind('/') + 1);
        line.append(audioListingText(path.c_str(), name.c_str()));
    }
    connection.message("HINT", "%s", line.cStr());
    connection.ok("%s", "");
}
