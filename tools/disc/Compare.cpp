// The comparisons. Untrusted input: the disc's bytes (through the sector source and the file
// system reader) and the session on the local disk, read with the caller's rights only (the
// verify program has given up its privilege before any of this runs). Local links are followed as
// the image builder follows them; special files are never opened; directory loops and depth are
// bounded. Names are printed with control characters replaced.
#include "tools/disc/Compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "tools/setuid/OutputLine.h"

namespace disc {

namespace {

// Most sectors asked of the device in one read. The buffers are sized from it too, so it can be
// changed here alone.
constexpr int chunkSectors = 32;
// The starting directory has depth 0, so depth 64 is still entered and 65 is not. The size count
// and the comparison share this bound.
constexpr int maxDepth = 64;

// Closes the descriptor on every way out of a scope; the negative result of a failed open is
// skipped. A copy would close the same descriptor twice, so it is initialised in place.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Where an image was written: its root directory's "." record names its own absolute sector,
// so the sector of the image that holds it tells the offset. 0 for an image made for sector 0.
long imageStart(int fd, long imageSectors) {
    unsigned char sector[sectorSize];
    PrimaryVolume volume;
    // Sector 16 is where ISO 9660 puts the first volume descriptor. A short read or an unusable
    // descriptor counts as an image made for sector 0.
    if (readAt(fd, sector, sectorSize, 16L * sectorSize) != sectorSize ||
        !readPrimaryVolume(sector, volume))
        return 0;
    long root = volume.rootExtent;
    for (long i = 17; i < imageSectors && i < 4096; i++) {
        if (readAt(fd, sector, sectorSize, static_cast<off_t>(i) * sectorSize) != sectorSize) break;
        long self = little32(sector + 2);
        // A "." record is at least 34 bytes long and has a one-byte name of value 0. It must also
        // name the root's own extent, since other directories begin with such a record too. If the
        // root is recorded at 12023 and found in sector 23 of the image, the offset is 12000; root
        // >= i keeps it from going negative.
        if (sector[0] >= 34 && sector[32] == 1 && sector[33] == 0 && self == root && root >= i)
            return root - i;
    }
    return 0;
}

bool allZero(const unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// State shared by the whole recursion. The three references must outlive it. done is the byte
// count shown as progress, files counts the files handed to compareFile whatever the result, and
// visited holds the device and inode of directories already entered.
struct Walk {
    Walk(const SectorReader& device, const Tree& tree, Reporter& reporter)
        : device(device), tree(tree), reporter(reporter) {}
    const SectorReader& device;
    const Tree& tree;
    Reporter& reporter;
    long long done = 0;
    int files = 0;
    std::set<std::pair<dev_t, ino_t>> visited;
};

// Adds up the regular files below a directory to give the progress total. stat follows links, so
// seen is what stops loops and double counting; the caller must enter the top directory itself, as
// only children are inserted here. What cannot be opened counts as 0.
long long localBytes(const std::string& path, int depth, std::set<std::pair<dev_t, ino_t>>& seen) {
    DIR* dir = ::opendir(path.c_str());
    // The directory may have been opened even though the depth is exceeded, hence the close before
    // returning.
    if (dir == nullptr || depth > maxDepth) {
        if (dir != nullptr) ::closedir(dir);
        return 0;
    }
    long long bytes = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string child = path + "/" + entry->d_name;
        struct stat info;
        if (::stat(child.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) bytes += info.st_size;
        if (S_ISDIR(info.st_mode) && seen.insert({info.st_dev, info.st_ino}).second)
            bytes += localBytes(child, depth + 1, seen);
    }
    ::closedir(dir);
    return bytes;
}

// Reports at most one difference per file: a size mismatch, a failed open, an unreadable sector or
// the first differing byte each end the comparison.
void compareFile(Walk& walk, const std::string& path, const std::string& shownPath,
                 const Entry& entry, long long localSize) {
    walk.files++;
    // Different sizes settle the matter without reading; the local size is still added, so
    // progress moves on as if the file had been read.
    if (entry.size != localSize) {
        walk.reporter.difference(shownPath + ": " + std::to_string(entry.size) +
                                 " bytes on the medium, " + std::to_string(localSize) + " here");
        walk.done += localSize;
        walk.reporter.progress(walk.done);
        return;
    }
    // The caller saw a regular file, but the path is opened anew. Without O_NONBLOCK, a FIFO put
    // there in between would hold the open until a writer came.
    FdCloser local{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (local.fd < 0) {
        walk.reporter.difference(shownPath + ": cannot be read here: " + strerror(errno));
        return;
    }
    std::unique_ptr<unsigned char[]> disc(new unsigned char[chunkSectors * sectorSize]);
    std::unique_ptr<unsigned char[]> mine(new unsigned char[chunkSectors * sectorSize]);
    long long offset = 0;
    // An extent is a first sector and a length in bytes. Each one starts on a sector of its own,
    // while offset runs on through the local file across all of them.
    for (const auto& extent : entry.extents) {
        long long left = extent.second;
        long sector = extent.first;
        while (left > 0) {
            // The device reads whole sectors, so the count is rounded up, but only the bytes that
            // belong to the file are compared. With two sectors and 5 bytes left, count is 3 and
            // bytes is two sectors plus 5; the rest of the third sector is ignored.
            int count = static_cast<int>(
                std::min<long long>(chunkSectors, (left + sectorSize - 1) / sectorSize));
            size_t bytes = static_cast<size_t>(
                std::min<long long>(left, static_cast<long long>(count) * sectorSize));
            std::string error;
            if (!walk.device.read(sector, count, disc.get(), error)) {
                walk.reporter.difference(shownPath + ": sector " + std::to_string(sector) +
                                         " cannot be read: " + error);
                walk.done += left;
                walk.reporter.progress(walk.done);
                return;
            }
            ssize_t got = readAt(local.fd, mine.get(), bytes, static_cast<off_t>(offset));
            // A short local read, as when the file has shrunk meanwhile, is a difference too, and
            // it is tested first so that stale buffer bytes are not compared.
            if (got != static_cast<ssize_t>(bytes) ||
                std::memcmp(disc.get(), mine.get(), bytes) != 0) {
                // The scan stops at the bytes really read, so after a short read with equal
                // content it names the first missing byte. Positions count from 0: offset 65536
                // and at 10 give byte 65546.
                size_t at = 0;
                while (got >= 0 && at < static_cast<size_t>(got) && disc[at] == mine[at]) at++;
                walk.reporter.difference(shownPath + ": differs at byte " +
                                         std::to_string(offset + static_cast<long long>(at)));
                // Earlier chunks are already in done, so the remainder brings this file's share to
                // exactly localSize.
                walk.done += localSize - offset;
                walk.reporter.progress(walk.done);
                return;
            }
            offset += static_cast<long long>(bytes);
            left -= static_cast<long long>(bytes);
            sector += count;
            walk.done += static_cast<long long>(bytes);
            walk.reporter.progress(walk.done);
        }
    }
}

// The local names lead: each is looked up on the medium, and entries found only on the medium are
// not reported. path is used to open things, relative only for messages; it is empty for the
// starting directory.
void compareDirectory(Walk& walk, const std::string& path, const std::string& relative,
                      const Entry& discDirectory, int depth) {
    if (depth > maxDepth) return;
    std::vector<Entry> entries;
    std::string error;
    if (!walk.tree.list(discDirectory, entries, error)) {
        walk.reporter.difference((relative.empty() ? std::string(".") : relative) + ": " + error);
        return;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        walk.reporter.difference(relative + ": cannot be read here: " + strerror(errno));
        return;
    }
    // The names are collected and the directory closed before any recursion, so open descriptors
    // do not add up with depth. Sorting then gives a fixed order of messages, which readdir does
    // not promise.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        walk.reporter.checkCancel();
        std::string child = path + "/" + name;
        std::string childRelative = relative.empty() ? name : relative + "/" + name;
        std::string shownPath = shown(childRelative);
        struct stat info;
        if (::stat(child.c_str(), &info) != 0) continue;  // a dangling link is not written
        bool directory = S_ISDIR(info.st_mode);
        // Sockets, devices and FIFOs are passed over without a message; localBytes leaves them out
        // of the total as well.
        if (!directory && !S_ISREG(info.st_mode)) continue;
        const Entry* found = nullptr;
        // tree.matches decides whether names correspond, not plain equality, and the first match
        // wins. found points into entries, which must not change while it is in use.
        for (const Entry& candidate : entries) {
            if (walk.tree.matches(candidate, name)) {
                found = &candidate;
                break;
            }
        }
        // A file here and a directory of that name there, or the reverse, also counts as missing.
        if (found == nullptr || found->directory != directory) {
            walk.reporter.difference(shownPath + ": missing on the medium");
            if (!directory) {
                walk.done += info.st_size;
                walk.reporter.progress(walk.done);
            }
            continue;
        }
        // A directory reached again through another link is compared only the first time, which
        // also ends link loops.
        if (!directory) {
            compareFile(walk, child, shownPath, *found, info.st_size);
        } else if (walk.visited.insert({info.st_dev, info.st_ino}).second) {
            compareDirectory(walk, child, childRelative, *found, depth + 1);
        }
    }
}

// The directory of the medium that corresponds to the local one. The image holds the whole
// session directory, so a track directory of it (track001) is found below the root under its
// own name; a local directory that holds an entry of its own name is compared with the root.
Entry startingDirectory(const Tree& tree, const std::string& directory) {
    // Trailing slashes would leave an empty last component: "/s/track001//" is cut to
    // "/s/track001", which gives track001.
    std::string path(directory);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
    // For "/" the name is empty and the root is used.
    std::string name = path.substr(path.rfind('/') + 1);
    struct stat info;
    // lstat lets even a dangling link of that name count as an entry. A path of "." also ends
    // here, since "./." exists.
    if (name.empty() || ::lstat((path + "/" + name).c_str(), &info) == 0) return tree.root();
    std::vector<Entry> entries;
    std::string error;
    // The error text is dropped here because compareDirectory lists the root again and reports its
    // own failure.
    if (!tree.list(tree.root(), entries, error)) return tree.root();
    for (const Entry& entry : entries) {
        if (entry.directory && tree.matches(entry, name)) {
            std::printf("compared with /%s of the medium\n", shown(name).c_str());
            return entry;
        }
    }
    return tree.root();
}

}  // namespace

int compareImage(const SectorReader& device, const char* imagePath, Reporter& reporter) {
    // The file type is unknown until fstat, so O_NONBLOCK keeps a FIFO from blocking the open.
    // Asking the descriptor, not the path, checks the very file that is read below.
    FdCloser image{::open(imagePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat info;
    if (image.fd < 0 || ::fstat(image.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::printf("cannot read the image %s\n", shown(imagePath).c_str());
        return outcomeCannotRead;
    }
    long long size = info.st_size;
    // A partial last sector counts as a whole one.
    long sectors = static_cast<long>((size + sectorSize - 1) / sectorSize);
    long start = imageStart(image.fd, sectors);
    std::printf("image of %ld sectors written at sector %ld\n", sectors, start);
    reporter.total(size);
    std::unique_ptr<unsigned char[]> disc(new unsigned char[chunkSectors * sectorSize]);
    std::unique_ptr<unsigned char[]> mine(new unsigned char[chunkSectors * sectorSize]);
    long runStart = -1;  // first sector of a run of differing sectors being collected
    // end is the first sector after the run. With start 1000 and runStart 5, end 8 reports sectors
    // 1005 to 1007 and end 6 reports sector 1005 alone. Each run is one difference, and as
    // runStart lives outside the loop a run can cross chunks.
    auto endRun = [&](long end) {
        if (runStart < 0) return;
        reporter.difference(runStart + 1 == end
                                ? "sector " + std::to_string(start + runStart) + " differs"
                                : "sectors " + std::to_string(start + runStart) + " to " +
                                      std::to_string(start + end - 1) + " differ");
        runStart = -1;
    };
    for (long s = 0; s < sectors; s += chunkSectors) {
        int count = static_cast<int>(std::min<long>(chunkSectors, sectors - s));
        size_t bytes = static_cast<size_t>(count) * sectorSize;
        // The buffer is reused, so without clearing it a short read at the image's end would leave
        // bytes of the previous chunk there instead of zero padding.
        std::memset(mine.get(), 0, bytes);
        if (readAt(image.fd, mine.get(), bytes, static_cast<off_t>(s) * sectorSize) < 0) {
            std::printf("cannot read the image %s: %s\n", shown(imagePath).c_str(),
                        strerror(errno));
            return outcomeCannotRead;
        }
        std::string error;
        bool readable = device.read(start + s, count, disc.get(), error);
        for (int i = 0; i < count; i++) {
            const unsigned char* expected = mine.get() + static_cast<size_t>(i) * sectorSize;
            bool same;
            // When the read of the chunk failed, its sectors are read again one by one, so that a
            // single bad sector does not condemn its neighbours.
            if (readable) {
                same = std::memcmp(disc.get() + static_cast<size_t>(i) * sectorSize, expected,
                                   sectorSize) == 0;
            } else {
                // A run-out at the very end of a track cannot be read; the image's padding
                // there is zeros, so only unreadable data counts.
                unsigned char one[sectorSize];
                std::string oneError;
                // The difference counts the sectors from this one to the end, itself included. In
                // an image of 1000 sectors, an unreadable sector 850 (150 left) passes if the
                // image holds zeros there; sector 849 does not.
                same = device.read(start + s + i, 1, one, oneError)
                           ? std::memcmp(one, expected, sectorSize) == 0
                           : sectors - (s + i) <= 150 && allZero(expected, sectorSize);
            }
            if (!same && runStart < 0) runStart = s + i;
            if (same) endRun(s + i);
        }
        // The last sector may be partial, so the whole-sector count is capped at the file size.
        reporter.progress(std::min(size, static_cast<long long>(s + count) * sectorSize));
    }
    // A run that reaches the last sector has no equal sector after it to end it, and would go
    // unreported.
    endRun(sectors);
    std::printf("%d difference%s found\n", reporter.differences(),
                reporter.differences() == 1 ? "" : "s");
    return reporter.differences() > 0 ? outcomeDifferent : outcomeEqual;
}

int compareTree(const SectorReader& device, const Tree& tree, const char* directory,
                Reporter& reporter) {
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat top;
    if (::stat(directory, &top) != 0 || !S_ISDIR(top.st_mode)) {
        std::printf("cannot read the session %s\n", shown(directory).c_str());
        return outcomeCannotRead;
    }
    seen.insert({top.st_dev, top.st_ino});
    reporter.total(localBytes(directory, 0, seen));
    Walk walk(device, tree, reporter);
    // This set is separate from seen: localBytes has already put every subdirectory it met in
    // seen, so sharing it would make compareDirectory skip them all. The top is entered so that a
    // link back to it is not followed.
    walk.visited.insert({top.st_dev, top.st_ino});
    Entry start = startingDirectory(tree, directory);
    compareDirectory(walk, directory, "", start, 0);
    reporter.progress(walk.done);
    std::printf("%d file%s compared, %d difference%s found\n", walk.files,
                walk.files == 1 ? "" : "s", reporter.differences(),
                reporter.differences() == 1 ? "" : "s");
    return reporter.differences() > 0 ? outcomeDifferent : outcomeEqual;
}

}  // namespace disc
