// Fuzz target for the readers of audio files on the server: arbitrary bytes as a WAV, MP3 and
// Ogg Vorbis file. A reader either throws its Exception or returns facts that hold together:
// an MP3 frame header lies inside the file and names a known version and layer, an Ogg stream
// has no more than 255 channels, and no playing time is negative.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "spool/AudioHeaders.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

template <typename Action>
void tolerate(Action action) {
    try {
        action();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("audio", MFD_CLOEXEC);
    require(fd >= 0);
    require(write(fd, data, size) == static_cast<ssize_t>(size));
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    tolerate([&] {
        WavHeader wav = readWavHeader(path.c_str());
        require(size >= 44 && wav.formatTag == 1 && wav.seconds() >= 0);
    });
    tolerate([&] {
        Mp3Header mp3 = readMp3Header(path.c_str());
        require(mp3.headerOffset >= 0 && mp3.headerOffset + 4 <= static_cast<long long>(size));
        require(mp3.version == 1 || mp3.version == 2);
        require(mp3.layer >= 0 && mp3.layer <= 3 && mp3.bitRate >= 0 && mp3.bitRate <= 448);
        require(mp3.fileSize == static_cast<long long>(size) && mp3.seconds() >= 0);
    });
    tolerate([&] {
        OggHeader ogg = readOggHeader(path.c_str());
        require(ogg.vorbisVersion == 0 && ogg.channels >= 0 && ogg.channels <= 255);
        require(ogg.seconds() >= 0);
    });
    close(fd);
    return 0;
}
