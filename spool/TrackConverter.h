// The interface through which a session turns an uploaded audio track into CD audio: the
// encoded bytes go in, raw 44100 Hz 16-bit stereo samples come out in blocks, and the 44-byte
// WAV header is written over the start of the track when it is closed. The first block's first
// 44 bytes are the place of that header. The decoders that implement it register a factory.
#pragma once

#include <string>

class ConfigSnapshot;
class InputStream;

class TrackConverter {
public:
    virtual ~TrackConverter() = default;
    // Where the encoded bytes of the next piece come from (not owned).
    virtual void setInput(InputStream* stream) = 0;
    // n more encoded bytes are announced on the input.
    virtual void addInput(long long n) = 0;
    // No more input will be announced.
    virtual void endInput() = 0;
    // The next output block: its length, with *block pointing at its bytes; 0 when nothing more
    // can come out before more input is announced (or, after endInput, when all came out).
    // Throws when the input ends early; the announced bytes are consumed before that.
    virtual int getOutput(const char** block) = 0;
    // Writes the final WAV header at offset 0 of the open file fd.
    virtual void writeHeader(int fd) = 0;
    // Why the track did not convert, once the decoder has ended (it failed, or it found no
    // audio at all); empty while it still runs and when it converted the track.
    virtual std::string failure() { return std::string(); }
};

// Builds the converter for an audio track type ("wav", "mp3", "ogg") and starts its decoder
// (the tools of settings, the settings in effect of the session's store); returns null when
// the type is stored as it is.
using TrackConverterFactory = TrackConverter* (*)(const char* type, const ConfigSnapshot& settings);
