// The header of a WAV file on the server, read to tell whether it already is CD audio (then a
// track can link it instead of converting it). Untrusted input: the file (any bytes).
#pragma once

struct TrackWavHeader {
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    long long dataSize = 0;

    // Reads the canonical 44-byte header of path. Throws "Cannot open " + path, "is not a WAV"
    // (short file, no RIFF/WAVE marks) or "has an invalid format" (format tag other than 1).
    static TrackWavHeader read(const char* path);
    // 2 channels, 16 bits per channel, 44100 samples per second.
    bool isCDAudio() const;
};
