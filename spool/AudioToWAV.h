// The converter of one uploaded audio track: the encoded bytes (WAV, MP3 or Ogg Vorbis) are fed
// to an external decoder (sox, mpg123, ogg123) as they arrive, and its raw samples (44100 Hz,
// 16 bits, two channels, little-endian) come back in blocks of at most 4096 bytes for the track
// file. The first block starts with 44 bytes reserved for the WAV header, which writeHeader
// fills in when the track is closed.
//
// Untrusted input: the client's bytes (only passed through to the decoder) and the decoder's
// output and diagnostics (copied, never interpreted). The decoder runs without a shell; its
// pipes are non-blocking and its diagnostics are drained all the time, so neither side can
// wedge the other. Failures: "unexpected end of inStream" (the client's stream ended early) and
// "unexpected end of converter" (the decoder stopped while input was still due; the announced
// bytes are consumed first, so the client's byte stream stays in step).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "spool/TrackConverter.h"

class InputStream;
class Process;

class AudioToWAV : public TrackConverter {
public:
    static constexpr int blockSize = 4096;  // bytes per input and output block
    static constexpr int headerSize = 44;   // bytes reserved for the WAV header

    // States; they only advance.
    enum State {
        inputOpen = 0,   // more input may be announced
        inputEnded = 1,  // endInput: no more input will be announced
        decoderInputClosed = 2,
        decoderOutputEnded = 3
    };

    // Takes over a decoder that was built but not started, and starts it (standard error kept
    // apart from the samples). input may be null until setInput. Throws the start's failures.
    // With otherRate (an Ogg Vorbis decoder that converts rate and channels), the choice waits
    // for the first input: a stream whose identification header says anything but 44100 Hz
    // stereo goes to otherRate, since the raw output of the plain decoder keeps the stream's
    // own rate and channels.
    AudioToWAV(Process* decoder, InputStream* input, Process* otherRate = nullptr);
    // Stops the decoder (SIGTERM when it still runs) and collects its result.
    ~AudioToWAV() override;

    void setInput(InputStream* stream) override { input = stream; }
    void addInput(long long n) override { pending += n; }
    void endInput() override;
    int getOutput(const char** block) override;
    // Writes the header for the samples delivered at offset 0 of fd. A file shorter than
    // what was delivered (output discarded after a failure) gets the size it really holds.
    void writeHeader(int fd) override;

    std::string failure() override;

    // What the first bytes of a track must look like; a track that does not begin so is
    // refused before the decoder sees more of it ("audio track not converted: ..."), all its
    // announced bytes consumed. anyStart checks nothing.
    enum class Start { anyStart, wav, mp3, ogg };
    void expectStart(Start start) { expectedStart = start; }

    int getState() const { return state; }
    long long getDataBytes() const { return dataBytes; }

    // The decoder's argument lists (program path first) for a track type, as configured:
    // "wav" sox, "mp3" mpg123 with the words of mpg123Args, "ogg" ogg123. soxVersion decides
    // how sox is told to write 16-bit samples: "-w" for the old releases (version below 13),
    // "-e signed-integer -b 16" for the others. Empty for any other type.
    // "ogg-resampled" is the Ogg Vorbis decoder for other rates and channels: sox reading Ogg.
    static std::vector<std::string> decoderArguments(const char* type, const char* soxPath,
                                                     const char* soxVersion, const char* mpg123Path,
                                                     const char* mpg123Args,
                                                     const char* ogg123Path);
    // The converter for an audio track type with its decoder from settings (the tool paths and
    // sox's version), started; null for a type that is not converted. This is the session's
    // converter factory.
    static TrackConverter* forTrackType(const char* type, const ConfigSnapshot& settings);

    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

private:
    void startDecoder();
    bool refillInput();
    bool waitForDecoder(bool wantWrite, bool mayBlock, bool& readable, bool& writable);
    void drainDiagnostics();
    void writeToDecoder();
    void closeDecoderInput();
    int fail();
    void checkStart();

    InputStream* input;                  // where the encoded bytes come from; not owned
    std::unique_ptr<Process> decoder;    // the running decoder
    std::unique_ptr<Process> otherRate;  // decoder for Ogg streams not at CD rate, until chosen
    bool started;                        // the decoder runs
    long long pending;                   // bytes announced but not yet read from input
    int inPos, inFill;                   // read position and fill level of inBuffer
    int outFill;                         // bytes in outBuffer; starts at headerSize
    long long dataBytes;                 // sample bytes received from the decoder so far
    int state;                           // see State
    bool decoderTakesInput;              // false once the decoder closed its end of the input pipe
    bool diagnosticsOpen;                // the decoder's standard error has not ended
    std::string diagnosticLine;          // the diagnostic line being assembled
    std::string lastDiagnostic;          // the last complete one, for the log on a failure
    Start expectedStart = Start::anyStart;  // what the track's first bytes must be
    bool startChecked = false;              // the first bytes were looked at
    std::string refusedStart;               // why the first bytes were refused, if they were
    char inBuffer[blockSize];               // encoded bytes on their way to the decoder
    char outBuffer[blockSize];              // samples on their way to the track file
};

// The three kinds of input only name what the converter reads; the decoder decides.
class WAVToWAV : public AudioToWAV {
public:
    using AudioToWAV::AudioToWAV;
};
class MP3ToWAV : public AudioToWAV {
public:
    using AudioToWAV::AudioToWAV;
};
class OggToWAV : public AudioToWAV {
public:
    using AudioToWAV::AudioToWAV;
};
