// Conversion of an uploaded audio track to CD audio through an external decoder. Untrusted
// input: the client's encoded bytes (passed through unread), the decoder's samples (copied) and
// its diagnostics (logged under the debug category "audioToWAV", with control characters
// replaced). The decoder's three pipes are non-blocking and watched together; writing to a
// decoder that has gone never raises SIGPIPE in the server. Failures throw Exception.
#include "spool/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Words.h"
#include "net/InputStream.h"
#include "spool/AudioHeaders.h"

namespace {

void setNonBlocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Blocks SIGPIPE for this thread around a write to a pipe whose reader may have gone, and
// swallows the signal that write raised, so the failure shows only as EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t waiting;
        sigemptyset(&waiting);
        sigpending(&waiting);
        alreadyPending = sigismember(&waiting, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    }
    ~SigpipeGuard() {
        if (raised && !alreadyPending) {
            struct timespec none = {0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    void noteBrokenPipe() { raised = true; }

    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet;
    sigset_t previous;
    bool alreadyPending = false;
    bool raised = false;
};

// Major version of a sox version text such as "12.17.9" or "v14.4.2"; -1 when there is none.
int soxMajor(const char* version) {
    while (*version && (*version < '0' || *version > '9')) version++;
    if (*version == '\0') return -1;
    return std::atoi(version);
}

std::string printable(const std::string& text) {
    std::string shown(text);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

std::vector<std::string> AudioToWAV::decoderArguments(const char* type, const char* soxPath,
                                                      const char* soxVersion,
                                                      const char* mpg123Path,
                                                      const char* mpg123Args,
                                                      const char* ogg123Path) {
    std::vector<std::string> args;
    bool wav = strcasecmp(type, "wav") == 0;
    if (wav || strcasecmp(type, "ogg-resampled") == 0) {
        args = {soxPath, "-t", wav ? ".wav" : "ogg", "-", "-t", ".raw", "-r", "44100"};
        // The releases that say "Version" in their help know only "-w" for 16-bit words; the
        // later ones refuse it (and print their usage on standard output) and need the size in
        // bits. Naming the encoding keeps 8-bit input (unsigned) from becoming unsigned words.
        int major = soxMajor(soxVersion);
        if (major >= 0 && major < 13) {
            args.push_back("-w");
        } else {
            for (const char* word : {"-e", "signed-integer", "-b", "16"}) args.push_back(word);
        }
        for (const char* word : {"-c", "2", "-"}) args.push_back(word);
    } else if (strcasecmp(type, "mp3") == 0) {
        args.push_back(mpg123Path);
        for (const std::string& word : splitWords(mpg123Args)) args.push_back(word);
    } else if (strcasecmp(type, "ogg") == 0) {
        args = {ogg123Path, "-d", "raw", "-f", "-", "-q", "-"};
    }
    return args;
}

namespace {

std::unique_ptr<Process> buildDecoder(const std::vector<std::string>& args) {
    std::unique_ptr<Process> decoder(new Process(args[0].c_str()));
    for (size_t i = 1; i < args.size(); i++) decoder->addArg("%s", args[i].c_str());
    return decoder;
}

// Finds a complete Vorbis identification header in the bytes; resample then tells whether it
// names another rate than 44100 Hz or another channel count than 2.
bool oggIdentification(const char* bytes, int length, bool& resample) {
    static const char mark[] = "\x01vorbis";
    for (int i = 0; i + 7 + 9 <= length; i++) {
        if (std::memcmp(bytes + i, mark, 7) != 0) continue;
        const unsigned char* ident = reinterpret_cast<const unsigned char*>(bytes + i + 7);
        unsigned long rate = ident[5] | (ident[6] << 8) | (ident[7] << 16) |
                             (static_cast<unsigned long>(ident[8]) << 24);
        resample = ident[4] != 2 || rate != 44100;
        return true;
    }
    return false;
}

}  // namespace

TrackConverter* AudioToWAV::forTrackType(const char* type, const ConfigSnapshot& settings) {
    auto arguments = [&](const char* kind) {
        return decoderArguments(kind, settings.text("soxPath").c_str(), settings.soxVersion.c_str(),
                                settings.text("mpg123Path").c_str(),
                                settings.text("mpg123Args").c_str(),
                                settings.text("ogg123Path").c_str());
    };
    std::vector<std::string> args = arguments(type);
    if (args.empty()) return nullptr;
    std::unique_ptr<Process> decoder = buildDecoder(args);
    std::unique_ptr<AudioToWAV> converter;
    if (strcasecmp(type, "wav") == 0) {
        converter.reset(new WAVToWAV(decoder.release(), nullptr));
        converter->expectStart(Start::wav);
    } else if (strcasecmp(type, "mp3") == 0) {
        converter.reset(new MP3ToWAV(decoder.release(), nullptr));
        converter->expectStart(Start::mp3);
    } else {
        std::unique_ptr<Process> otherRate = buildDecoder(arguments("ogg-resampled"));
        converter.reset(new OggToWAV(decoder.release(), nullptr, otherRate.release()));
        converter->expectStart(Start::ogg);
    }
    return converter.release();
}

AudioToWAV::AudioToWAV(Process* decoderProcess, InputStream* input, Process* otherRateProcess)
    : input(input),
      decoder(decoderProcess),
      otherRate(otherRateProcess),
      started(false),
      pending(0),
      inPos(0),
      inFill(0),
      outFill(headerSize),
      dataBytes(0),
      state(inputOpen),
      decoderTakesInput(true),
      diagnosticsOpen(true) {
    std::memset(outBuffer, 0, headerSize);
    if (!otherRate) startDecoder();
}

void AudioToWAV::startDecoder() {
    if (otherRate) {
        // The identification header is in the first page: gather input until it is complete
        // (or the buffer is full, or no more input can come), then choose the decoder.
        bool resample = false, found = false;
        while (!(found = oggIdentification(inBuffer, inFill, resample)) && pending > 0 &&
               inFill < blockSize) {
            int want = static_cast<int>(std::min<long long>(pending, blockSize - inFill));
            int got = input == nullptr ? -1 : input->read(inBuffer, inFill, want);
            if (got < 1) {
                pending = 0;
                throw new Exception("unexpected end of inStream");
            }
            inFill += got;
            pending -= got;
        }
        checkStart();
        if (!found && inFill < blockSize && state == inputOpen) return;  // the next piece
        if (resample) decoder.swap(otherRate);
        otherRate.reset();
    }
    started = true;
    decoder->logArgs();
    decoder->start(nullptr, true);
    setNonBlocking(decoder->getInputFd());
    setNonBlocking(decoder->getOutputFd());
    setNonBlocking(decoder->getErrorFd());
    theLog().debug("audioToWAV", "AudioToWAV: %s started, pid %d", decoder->getProgram(),
                   decoder->getPid());
}

AudioToWAV::~AudioToWAV() {
    int result = decoder->terminate();
    theLog().debug("audioToWAV", "AudioToWAV: %s ended, result %d", decoder->getProgram(), result);
}

void AudioToWAV::endInput() {
    if (state == inputOpen) state = inputEnded;
}

// ---------------------------------------------------------------------------------------------
// The pump

bool AudioToWAV::refillInput() {
    int want = static_cast<int>(std::min<long long>(pending, blockSize));
    int got = input == nullptr ? -1 : input->read(inBuffer, 0, want);
    if (got < 1) {
        // Nothing more can come from this stream: what was announced is lost.
        pending = 0;
        throw new Exception("unexpected end of inStream");
    }
    inPos = 0;
    inFill = got;
    pending -= got;
    checkStart();
    return true;
}

void AudioToWAV::closeDecoderInput() {
    decoder->closeInput();
    decoderTakesInput = false;
}

void AudioToWAV::writeToDecoder() {
    SigpipeGuard guard;
    ssize_t n =
        ::write(decoder->getInputFd(), inBuffer + inPos, static_cast<size_t>(inFill - inPos));
    if (n > 0) {
        inPos += static_cast<int>(n);
    } else if (n < 0 && errno == EPIPE) {
        // The decoder stopped reading (it ended or gave up): no more input can reach it.
        guard.noteBrokenPipe();
        closeDecoderInput();
    }
}

void AudioToWAV::drainDiagnostics() {
    char bytes[1024];
    for (;;) {
        ssize_t n = ::read(decoder->getErrorFd(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // nothing more now
        if (n == 0) {
            diagnosticsOpen = false;
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            char c = bytes[i];
            if (c != '\n' && c != '\r') {
                if (diagnosticLine.size() < 1000) diagnosticLine += c;
                continue;
            }
            if (diagnosticLine.empty()) continue;
            lastDiagnostic = printable(diagnosticLine);
            theLog().debug("audioToWAV", "%s: %s", decoder->getProgram(), lastDiagnostic.c_str());
            diagnosticLine.clear();
        }
    }
}

// Waits for the decoder's samples, its diagnostics and (when wanted) room in its input.
// Without mayBlock it only looks. Returns false when there was nothing to wait for.
bool AudioToWAV::waitForDecoder(bool wantWrite, bool mayBlock, bool& readable, bool& writable) {
    struct pollfd entries[3];
    int n = 0;
    int outIndex = -1, inIndex = -1, errIndex = -1;
    if (state < decoderOutputEnded) {
        outIndex = n;
        entries[n++] = {decoder->getOutputFd(), POLLIN, 0};
    }
    if (wantWrite) {
        inIndex = n;
        entries[n++] = {decoder->getInputFd(), POLLOUT, 0};
    }
    if (diagnosticsOpen && decoder->getErrorFd() >= 0) {
        errIndex = n;
        entries[n++] = {decoder->getErrorFd(), POLLIN, 0};
    }
    readable = writable = false;
    if (n == 0) return false;
    int ready;
    do {
        ready = ::poll(entries, static_cast<nfds_t>(n), mayBlock ? -1 : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return true;
    if (errIndex >= 0 && entries[errIndex].revents) drainDiagnostics();
    readable = outIndex >= 0 && entries[outIndex].revents != 0;
    // An error on the input pipe (the reader went) shows at the next write as EPIPE.
    writable = inIndex >= 0 && entries[inIndex].revents != 0;
    return true;
}

int AudioToWAV::getOutput(const char** block) {
    *block = outBuffer;
    // A decoder waiting for its first input starts once that has come or cannot come any more.
    if (!started) startDecoder();
    if (!started) return 0;
    while (state < decoderOutputEnded) {
        if (decoderTakesInput && inPos == inFill && pending > 0) refillInput();
        if (state == inputEnded && pending == 0 && inPos == inFill && decoderTakesInput) {
            closeDecoderInput();
            state = decoderInputClosed;
        }
        if (!decoderTakesInput && state == inputEnded && pending == 0) state = decoderInputClosed;
        bool wantWrite = decoderTakesInput && inPos < inFill;
        // With nothing to write and no input due, the decoder may be waiting for more input:
        // take what it has ready and hand control back.
        bool idle = state == inputOpen && pending == 0 && !wantWrite;
        bool readable = false, writable = false;
        waitForDecoder(wantWrite, !idle, readable, writable);
        if (readable) {
            ssize_t n = ::read(decoder->getOutputFd(), outBuffer + outFill,
                               static_cast<size_t>(blockSize - outFill));
            if (n == 0) {
                state = decoderOutputEnded;
            } else if (n > 0) {
                outFill += static_cast<int>(n);
                dataBytes += n;
            }
        }
        if (outFill == blockSize) {
            outFill = 0;
            return blockSize;
        }
        if (state == decoderOutputEnded) break;
        if (idle) return 0;
        if (writable) writeToDecoder();
    }
    if (pending == 0 && inPos == inFill) {
        int last = outFill;
        outFill = 0;
        return last;
    }
    return fail();
}

namespace {

constexpr int startBytes = 12;  // enough for "RIFF" size "WAVE", "OggS" and an MP3 frame head

bool startsWith(const unsigned char* bytes, int length, const char* text) {
    int n = static_cast<int>(std::strlen(text));
    return length >= n && std::memcmp(bytes, text, n) == 0;
}

// An MPEG audio frame header: sync, a known version and layer, a bit rate and sample rate that
// the standard allows.
bool mp3FrameAt(const unsigned char* b, int left) {
    if (left < 3 || b[0] != 0xff || (b[1] & 0xe0) != 0xe0) return false;
    return ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) != 0 && (b[2] >> 4) != 15 &&
           ((b[2] >> 2) & 3) != 3;
}

bool plausibleStart(AudioToWAV::Start start, const unsigned char* bytes, int length) {
    switch (start) {
        case AudioToWAV::Start::wav:
            return startsWith(bytes, length, "RIFF") && length >= startBytes &&
                   std::memcmp(bytes + 8, "WAVE", 4) == 0;
        case AudioToWAV::Start::ogg:
            return startsWith(bytes, length, "OggS");
        case AudioToWAV::Start::mp3:
            if (startsWith(bytes, length, "ID3")) return true;
            for (int i = 0; i < length; i++) {
                if (mp3FrameAt(bytes + i, length - i)) return true;
            }
            return false;
        case AudioToWAV::Start::anyStart:
            break;
    }
    return true;
}

const char* startText(AudioToWAV::Start start) {
    switch (start) {
        case AudioToWAV::Start::wav:
            return "is not a WAV";
        case AudioToWAV::Start::mp3:
            return "is not a MP3";
        case AudioToWAV::Start::ogg:
            return "is not an Ogg Vorbis file";
        case AudioToWAV::Start::anyStart:
            break;
    }
    return "";
}

}  // namespace

// Looks at the first bytes once enough have come (or no more will): a track that cannot be
// of its type is refused before it is stored as an empty track.
void AudioToWAV::checkStart() {
    if (startChecked || (inFill < startBytes && pending > 0)) return;
    startChecked = true;
    if (plausibleStart(expectedStart, reinterpret_cast<unsigned char*>(inBuffer), inFill)) return;
    if (pending > 0 && input != nullptr) input->skip(pending);
    pending = 0;
    inPos = inFill = 0;
    refusedStart = startText(expectedStart);
    throw new Exception("audio track not converted: %s", refusedStart.c_str());
}

std::string AudioToWAV::failure() {
    if (!refusedStart.empty()) return refusedStart;
    if (state != decoderOutputEnded) return std::string();
    std::string program = decoder->getProgram();
    int result = decoder->getResult();
    if (result != 0) {
        std::string text = program + " failed (result " + std::to_string(result) + ")";
        if (!lastDiagnostic.empty()) text += ": " + lastDiagnostic;
        return text;
    }
    if (dataBytes == 0) return program + " found no audio in it";
    return std::string();
}

// The decoder ended while input was still due: consume it so the client's stream stays in
// step, drop what it produced but was not delivered, and report the failure once.
int AudioToWAV::fail() {
    theLog().print(3, temp.append("AudioToWAV: ")
                          .append(decoder->getProgram())
                          .append(" ended early: ")
                          .append(lastDiagnostic.c_str()));
    if (pending > 0 && input != nullptr) input->skip(pending);
    pending = 0;
    inPos = inFill = 0;
    outFill = 0;
    throw new Exception("unexpected end of converter");
}

void AudioToWAV::writeHeader(int fd) {
    long long data = dataBytes;
    struct stat info;
    if (::fstat(fd, &info) == 0) {
        long long held = static_cast<long long>(info.st_size) - headerSize;
        data = std::max(0LL, std::min(data, held));
    }
    unsigned char header[headerSize];
    makeCDAudioWavHeader(header, data);
    ssize_t written = ::pwrite(fd, header, sizeof header, 0);
    if (written != static_cast<ssize_t>(sizeof header))
        throw new Exception("cannot write the WAV header");
}
