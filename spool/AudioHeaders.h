// Facts about audio files that lie on the server (WAV, MP3, Ogg Vorbis) and the 44-byte header
// of the CD-audio WAV files the converter writes. The session reads a WAV header to tell whether
// a file already is CD audio (then it is linked instead of converted); the listings show the
// playing time of every audio file. Untrusted input: the files (any bytes, any length); every
// read is bounded and numbers are only copied. Failures throw Exception with the texts below.
#pragma once

#include <cstdint>

// The canonical 44-byte header of a WAV file.
struct WavHeader {
    int formatTag = 0;       // 1 = PCM
    int channels = 0;        // interleaved channels
    long sampleRate = 0;     // samples per second
    long byteRate = 0;       // bytes per second
    int blockAlign = 0;      // bytes of one sample of all channels
    long long dataSize = 0;  // bytes of samples, as the header says

    // 2 channels, 16 bits per channel, 44100 samples per second.
    bool isCDAudio() const;
    // Whole seconds: data bytes / bytes per second (0 when the byte rate is below 1).
    long long seconds() const;
};

// The first MPEG audio frame header of an MP3 file.
struct Mp3Header {
    int channels = 0;            // 1 for a single-channel frame, else 2
    long sampleRate = 0;         // samples per second, -1 for the reserved index
    long byteRate = 0;           // bit rate * 125
    long long fileSize = 0;      // bytes, 0 when it cannot be found out
    long long headerOffset = 0;  // where the frame header starts in the file
    int version = 0;             // 1 = MPEG-1, 2 = MPEG-2
    int layer = 0;               // 1 to 3; 0 for the reserved layer bits
    int bitRate = 0;             // kbit/s

    // Whole seconds: file size / byte rate (0 when the byte rate is below 1).
    long long seconds() const;
};

// The identification header and the length of an Ogg Vorbis file.
struct OggHeader {
    int channels = 0;
    long sampleRate = 0;
    long long fileSize = 0;      // bytes, 0 when it cannot be found out
    int64_t totalSamples = 0;    // granule position of the last first-or-last page
    uint32_t vorbisVersion = 0;  // always 0: other versions are refused

    // Whole seconds: total samples / sample rate (0 when either is not positive).
    long long seconds() const;
};

// Reads the canonical header (other chunk orders are not searched). Throws "Cannot open " +
// path, "is not a WAV" (shorter than 44 bytes, no "RIFF"/"WAVE") or "has an invalid format"
// (format tag other than PCM). With noFollow a link as last component is not opened.
WavHeader readWavHeader(const char* path, bool noFollow = false);
// Finds the first MPEG audio frame header; an ID3v2 tag at the start is skipped whole (its
// bytes may look like frame headers) and counts in the header offset. Throws "Cannot open " +
// path or "is not a MP3".
Mp3Header readMp3Header(const char* path, bool noFollow = false);
// Finds the Vorbis identification header, then the last page of the stream within the final
// 16384 bytes. Throws "Cannot open " + path, "no Vorbis identification header" or
// "unknown vorbis_version " + version.
OggHeader readOggHeader(const char* path, bool noFollow = false);

// Bit rate in kbit/s of the MPEG audio standards' table for version (1, 2), layer (1 to 3) and
// index (0 to 15). Index 0 (free format) counts as 1; the values the standard leaves open
// (layer 0, index 15) are 0.
int mp3BitRate(int version, int layer, int index);

// The 44-byte header of a CD-audio WAV file (PCM, 2 channels, 44100 Hz, 16 bits) holding
// dataBytes of samples; sizes beyond the 32-bit fields are cut to the largest value they hold.
void makeCDAudioWavHeader(unsigned char header[44], long long dataBytes);
