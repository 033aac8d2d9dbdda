// Readers of the audio files that lie on the server and the CD-audio WAV header. Untrusted
// input: the whole file. The readers scan with a bounded buffer, never trust a length field
// beyond the file, and report what they find; the numbers are only copied, never used to size
// anything. Failures throw Exception.
#include "spool/AudioHeaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Exception.h"

namespace {

// Sequential byte reader over a file with a 64 KB buffer; seeks inside the buffer are free.
class AudioFile {
public:
    AudioFile(const char* path, bool noFollow)
        : fd(::open(path, O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0))) {
        if (fd < 0) throw new Exception(temp.append("Cannot open ").append(path));
    }
    ~AudioFile() { ::close(fd); }

    // The next byte as 0..255, or -1 at the end of the file (or on a read error).
    int next() {
        if (pos == fill && !refill()) return -1;
        return buffer[pos++];
    }
    // Exactly n bytes, or false at the end of the file.
    bool read(unsigned char* out, size_t n) {
        for (size_t i = 0; i < n; i++) {
            int c = next();
            if (c < 0) return false;
            out[i] = static_cast<unsigned char>(c);
        }
        return true;
    }
    long long position() const { return bufferStart + static_cast<long long>(pos); }
    void seek(long long offset) {
        if (offset >= bufferStart && offset <= bufferStart + static_cast<long long>(fill)) {
            pos = static_cast<size_t>(offset - bufferStart);
            return;
        }
        bufferStart = offset;
        pos = fill = 0;
    }
    // File size from fstat, 0 when that fails.
    long long size() const {
        struct stat info;
        return ::fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    }
    // Reads until the bytes of pattern (which must not start with a part of itself, so that
    // a mismatch never hides the start of a match) have been seen in a row.
    bool skipPast(const char* pattern, size_t length) {
        size_t matched = 0;
        int c;
        while ((c = next()) >= 0) {
            if (c == static_cast<unsigned char>(pattern[matched])) {
                if (++matched == length) return true;
            } else {
                matched = c == static_cast<unsigned char>(pattern[0]) ? 1 : 0;
            }
        }
        return false;
    }

    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

private:
    bool refill() {
        bufferStart += static_cast<long long>(fill);
        pos = fill = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, bufferStart);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            fill = static_cast<size_t>(n);
            return true;
        }
    }

    int fd;
    unsigned char buffer[65536];
    size_t fill = 0;            // bytes of buffer that hold data
    size_t pos = 0;             // next byte of buffer to hand out
    long long bufferStart = 0;  // file offset of buffer[0]
};

unsigned little16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);
}

uint32_t little32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void putLittle(unsigned char* p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// Skips ID3v2 tags at the reader's position: "ID3", version, flags, a 28-bit size in four
// 7-bit bytes, the tag and its optional 10-byte footer. Anything else is left for the scan.
void skipId3Tags(AudioFile& file) {
    for (;;) {
        long long start = file.position();
        unsigned char tag[10];
        if (!file.read(tag, sizeof tag) || std::memcmp(tag, "ID3", 3) != 0 ||
            (tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) {
            file.seek(start);
            return;
        }
        long long size =
            (static_cast<long long>(tag[6]) << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
        file.seek(start + 10 + size + ((tag[5] & 0x10) ? 10 : 0));
    }
}

}  // namespace

bool WavHeader::isCDAudio() const {
    return channels == 2 && blockAlign * 8 / channels == 16 && sampleRate == 44100;
}

long long WavHeader::seconds() const {
    return byteRate < 1 ? 0 : dataSize / byteRate;
}

long long Mp3Header::seconds() const {
    return byteRate < 1 ? 0 : fileSize / byteRate;
}

long long OggHeader::seconds() const {
    return sampleRate <= 0 || totalSamples <= 0 ? 0 : totalSamples / sampleRate;
}

WavHeader readWavHeader(const char* path, bool noFollow) {
    AudioFile file(path, noFollow);
    unsigned char header[44];
    if (!file.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    WavHeader result;
    result.formatTag = static_cast<int>(little16(header + 20));
    if (result.formatTag != 1) throw new Exception("has an invalid format");
    result.channels = static_cast<int>(little16(header + 22));
    result.sampleRate = static_cast<long>(little32(header + 24));
    result.byteRate = static_cast<long>(little32(header + 28));
    result.blockAlign = static_cast<int>(little16(header + 32));
    result.dataSize = static_cast<long long>(little32(header + 40));
    return result;
}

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
    if (layer < 1 || layer > 3 || index < 0 || index > 14) return 0;
    return version == 1 ? mpeg1[layer - 1][index] : mpeg2[layer - 1][index];
}

Mp3Header readMp3Header(const char* path, bool noFollow) {
    AudioFile file(path, noFollow);
    skipId3Tags(file);
    static const int layers[4] = {0, 3, 2, 1};
    static const long rates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};
    for (;;) {
        long long offset = file.position();
        int c = file.next();
        if (c < 0) throw new Exception("is not a MP3");
        if (c != 0xFF) continue;
        unsigned char rest[3];
        // A candidate that fails is resumed at its second byte, which may start a header.
        if (!file.read(rest, sizeof rest) || rest[0] < 0xF0 || rest[1] >= 0xF0) {
            file.seek(offset + 1);
            continue;
        }
        Mp3Header header;
        header.headerOffset = offset;
        header.version = (rest[0] & 0x08) ? 1 : 2;
        header.layer = layers[(rest[0] >> 1) & 3];
        header.bitRate = mp3BitRate(header.version, header.layer, rest[1] >> 4);
        header.sampleRate = rates[header.version - 1][(rest[1] >> 2) & 3];
        header.channels = (rest[2] & 0xC0) == 0xC0 ? 1 : 2;
        header.fileSize = file.size();
        header.byteRate = static_cast<long>(header.bitRate) * 125;
        return header;
    }
}

OggHeader readOggHeader(const char* path, bool noFollow) {
    AudioFile file(path, noFollow);
    OggHeader header;
    header.fileSize = file.size();
    if (!file.skipPast("\x01vorbis", 7)) throw new Exception("no Vorbis identification header");
    unsigned char ident[9];
    if (!file.read(ident, sizeof ident)) throw new Exception("no Vorbis identification header");
    header.vorbisVersion = little32(ident);
    if (header.vorbisVersion > 0)
        throw new Exception(temp.append("unknown vorbis_version ")
                                .append(static_cast<long long>(header.vorbisVersion)));
    header.channels = ident[4];
    header.sampleRate = static_cast<long>(little32(ident + 5));
    if (header.fileSize >= 16384) file.seek(header.fileSize - 16384);
    // The page mark and its version byte, then the header type and the granule position.
    while (file.skipPast("OggS\0", 5)) {
        unsigned char page[9];
        if (!file.read(page, sizeof page)) break;
        if ((page[0] & 0x06) == 0) continue;
        uint64_t granule = 0;
        for (int i = 8; i >= 1; i--) granule = (granule << 8) | page[i];
        header.totalSamples = static_cast<int64_t>(granule);
    }
    return header;
}

void makeCDAudioWavHeader(unsigned char header[44], long long dataBytes) {
    const long long largest = 0xFFFFFFFFLL - 36;
    uint32_t data = static_cast<uint32_t>(dataBytes < 0         ? 0
                                          : dataBytes > largest ? largest
                                                                : dataBytes);
    std::memcpy(header, "RIFF", 4);
    putLittle(header + 4, data + 36, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLittle(header + 16, 16, 4);
    putLittle(header + 20, 1, 2);       // PCM
    putLittle(header + 22, 2, 2);       // channels
    putLittle(header + 24, 44100, 4);   // samples per second
    putLittle(header + 28, 176400, 4);  // bytes per second
    putLittle(header + 32, 4, 2);       // block align
    putLittle(header + 34, 16, 2);      // bits per sample
    std::memcpy(header + 36, "data", 4);
    putLittle(header + 40, data, 4);
}
