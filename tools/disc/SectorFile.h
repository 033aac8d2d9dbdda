// The sectors of a disc, as the file system reader and the comparisons read them: from a drive's
// block device, from a file holding a disc's bytes from sector 0, or from anything else that
// can hand out whole sectors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace disc {

// The bytes of one sector of a data disc (CD mode 1, DVD).
constexpr int sectorSize = 2048;

// A source of whole sectors.
class SectorReader {
public:
    virtual ~SectorReader() = default;
    // Reads count sectors from sector on into buffer (count * sectorSize bytes). False, with the
    // reason in error, when any of them cannot be read; the buffer's contents are undefined then.
    virtual bool read(long sector, int count, unsigned char* buffer, std::string& error) const = 0;
};

// Reads up to length bytes at offset, going on after interruptions and short reads. Returns the
// bytes read (fewer only where the file ends), or -1 with errno set on an error.
ssize_t readAt(int fd, unsigned char* buffer, size_t length, off_t offset);

// The sectors of an open descriptor (a drive or a disc file), which it owns and closes.
class SectorFile : public SectorReader {
public:
    // Holds no descriptor yet (every read fails).
    SectorFile() = default;
    // Holds fd, an open descriptor it closes when it goes.
    explicit SectorFile(int fd) : fd(fd) {}
    ~SectorFile() override;

    // Holds fd from now on; a descriptor held before is closed.
    void adopt(int other);
    // The descriptor held, -1 when none.
    int descriptor() const { return fd; }
    // A sector beyond the end of the file is "beyond the end of the medium"; a failing read
    // gives the system's text for its errno.
    bool read(long sector, int count, unsigned char* buffer, std::string& error) const override;

    SectorFile(const SectorFile&) = delete;
    SectorFile& operator=(const SectorFile&) = delete;

private:
    int fd = -1;
};

}  // namespace disc
