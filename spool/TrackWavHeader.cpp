// Reading the canonical WAV header of a file on the server. Untrusted input: the first 44 bytes
// of the file; numbers are little-endian and only copied. Fails with an Exception.
#include "spool/TrackWavHeader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Exception.h"

namespace {

// Decodes the fixed 44-byte header at the start of a WAV file and tests it for CD audio. read
// fills a local buffer, checks the marks and the format tag, then picks each number from its fixed
// offset through the two little-endian helpers; isCDAudio looks only at the fields read stored.
unsigned little16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}

unsigned long little32(const unsigned char* p) {
    // Each byte is widened before its shift, since a top byte of 128 or more shifted by 24 would
    // overflow int. Bytes 44 AC 00 00 (hex) give 68 + 172 * 256 = 44100.
    return static_cast<unsigned long>(p[0]) | (static_cast<unsigned long>(p[1]) << 8) |
           (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[3]) << 24);
}

}  // namespace

TrackWavHeader TrackWavHeader::read(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw new Exception(temp.append("Cannot open ").append(path));
    unsigned char header[44];
    size_t got = 0;
    // One read may deliver fewer bytes than asked, so the loop continues until 44 are in; end of
    // file or an error leaves got short, which is then reported as "is not a WAV".
    while (got < sizeof header) {
        ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    TrackWavHeader result;
    result.formatTag = static_cast<int>(little16(header + 20));
    if (result.formatTag != 1) throw new Exception("has an invalid format");
    result.channels = static_cast<int>(little16(header + 22));
    result.sampleRate = static_cast<int>(little32(header + 24));
    result.byteRate = static_cast<int>(little32(header + 28));
    result.blockAlign = static_cast<int>(little16(header + 32));
    // Kept in 64 bits because the unsigned field reaches 4294967295, beyond int.
    result.dataSize = static_cast<long long>(little32(header + 40));
    return result;
}

bool TrackWavHeader::isCDAudio() const {
    // Testing channels first keeps a count of 0 out of the division. A blockAlign of 4 gives 4 * 8
    // / 2 = 16 bits.
    return channels == 2 && blockAlign * 8 / channels == 16 && sampleRate == 44100;
}
