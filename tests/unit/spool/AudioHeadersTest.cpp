// The readers of audio files on the server: MPEG audio frame headers (both versions, all three
// layers, the bit-rate table, ID3v2 tags, false sync bytes), Ogg Vorbis identification headers
// and stream length, canonical WAV headers, and the CD-audio header the converter writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "spool/AudioHeaders.h"
#include "tests/support/AudioFiles.h"
#include "tests/support/ThrownText.h"

namespace {

using riz_test::littleEndian;

// Taking ints lets a table write values above 0x7F in braces without a narrowing error; the cast
// then keeps one byte of each. Appending byte by byte also keeps zeros, which would end a plain
// string literal.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Builds only the 44 header bytes, with no samples behind them: dataSize is a claim, so a
// three-second file costs no more than an empty one. The RIFF size is dataSize + 36 because it
// counts what follows its own field, 44 - 8. For 44100 Hz, 2 channels and 16 bits the byte rate is
// 44100 * 2 * 16 / 8 = 176400 and the block size 4.
std::string wav(int format, int channels, long rate, int bits, unsigned long dataSize) {
    return "RIFF" + littleEndian(dataSize + 36, 4) + "WAVEfmt " + littleEndian(16, 4) +
           littleEndian(format, 2) + littleEndian(channels, 2) + littleEndian(rate, 4) +
           littleEndian(rate * channels * bits / 8, 4) + littleEndian(channels * bits / 8, 2) +
           littleEndian(bits, 2) + "data" + littleEndian(dataSize, 4);
}

// An Ogg page head: mark, version 0, header type, granule position (the rest of a real page
// does not matter to the reader).
std::string oggPage(int type, unsigned long long granule) {
    // The explicit length and the separate one-character string are what get the zero version byte
    // into the result. The type follows at offset 5 and the granule at offset 6. In the type, 0x02
    // marks the first page of a stream and 0x04 the last.
    return std::string("OggS", 4) + std::string(1, '\0') + static_cast<char>(type) +
           littleEndian(granule, 8) + std::string(17, 'p');
}

// The mark, four version bytes, one channel byte and four rate bytes, followed by filler for the
// remaining fields. The version is a parameter so that a test can present one the reader refuses.
std::string vorbisIdent(uint32_t version, int channels, long rate) {
    return "\x01vorbis" + littleEndian(version, 4) + static_cast<char>(channels) +
           littleEndian(rate, 4) + std::string(12, 'i');
}

// Gives each test its own temporary directory. Whatever a test creates there must be listed in
// written, since teardown removes just those entries and then the directory.
class AudioHeadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/riz-audiohdr-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // unlink removes a symbolic link itself and not its target, so links can be listed like
        // files. The rmdir afterwards succeeds only on an empty directory.
        for (const std::string& path : written) ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string file(const std::string& content) {
        // The count of listed paths makes the name unique within a test: f0, f1 and so on. This
        // holds because each new path is added to the list before the next call.
        std::string path = dir + "/f" + std::to_string(written.size());
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before a reader opens the path.
        std::ofstream(path, std::ios::binary) << content;
        written.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> written;
};

}  // namespace

TEST_F(AudioHeadersTest, Mp3FrameHeadersOfBothVersionsAndAllLayers) {
    struct Case {
        const char* what;
        std::string content;
        int version, layer, bitRate;
        long sampleRate;
        int channels;
        long long offset;
    };
    // 20 + 4 + 104 makes 128 bytes. The tag's size bytes 0, 0, 1, 0 carry seven bits each and so
    // also say 128. With the 10-byte tag header and the two bytes "xy", the real frame starts at
    // 10 + 128 + 2 = 140.
    std::string tagBody = std::string(20, '\0') + bytes({0xFF, 0xFB, 0x90, 0x00}) +
                          std::string(104, '\0');  // a false header inside the tag
    // In FF FB 90 00, FB holds the end of the sync bits, version MPEG-1 and layer III; the high
    // half of 90 is bit-rate index 9, 128 kbit/s, and its next two bits select 44100 Hz. Mono is
    // the top two bits of the last byte both set, as in C0 and C4. A footer, flag 0x10, adds ten
    // bytes beyond the tag's size: 10 + 4 + 10 = 24.
    const Case cases[] = {
        {"MPEG-1 layer III", bytes({0xFF, 0xFB, 0x90, 0x00}), 1, 3, 128, 44100, 2, 0},
        {"MPEG-1 layer II", bytes({0xFF, 0xFD, 0xA4, 0xC0}), 1, 2, 192, 48000, 1, 0},
        {"MPEG-1 layer I", bytes({0xFF, 0xFF, 0xE8, 0x40}), 1, 1, 448, 32000, 2, 0},
        {"MPEG-2 layer III", bytes({0xFF, 0xF3, 0x48, 0xC4}), 2, 3, 32, 16000, 1, 0},
        {"MPEG-2 layer II", bytes({0xFF, 0xF5, 0x14, 0x00}), 2, 2, 8, 24000, 2, 0},
        {"MPEG-2 layer I", bytes({0xFF, 0xF7, 0x30, 0x00}), 2, 1, 56, 22050, 2, 0},
        {"free format counts 1 kbit/s", bytes({0xFF, 0xFB, 0x00, 0x00}), 1, 3, 1, 44100, 2, 0},
        {"reserved sample rate", bytes({0xFF, 0xFB, 0x9C, 0x00}), 1, 3, 128, -1, 2, 0},
        {"reserved layer bits", bytes({0xFF, 0xF9, 0x90, 0x00}), 1, 0, 0, 44100, 2, 0},
        {"junk before the header", "abc" + bytes({0xFF, 0x10, 0xFF, 0xFB, 0x90, 0x00}), 1, 3, 128,
         44100, 2, 5},
        // FF FF FB fails as a header at its first byte; the real one starts at the second.
        {"a failed candidate's second byte", bytes({0xFF, 0xFF, 0xFB, 0x90, 0x00}), 1, 3, 128,
         44100, 2, 1},
        {"ID3v2 tag skipped whole",
         "ID3" + bytes({3, 0, 0, 0, 0, 1, 0}) + tagBody + "xy" + bytes({0xFF, 0xF3, 0x48, 0xC4}), 2,
         3, 32, 16000, 1, 140},
        {"ID3v2 tag with footer",
         "ID3" + bytes({4, 0, 0x10, 0, 0, 0, 4}) + "abcd" + std::string(10, 'F') +
             bytes({0xFF, 0xFD, 0xA4, 0xC0}),
         1, 2, 192, 48000, 1, 24},
    };
    for (const Case& c : cases) {
        // The filler contains no FF, so it cannot add a second sync candidate.
        std::string content = c.content + std::string(1000, '\x11');
        Mp3Header header = readMp3Header(file(content).c_str());
        EXPECT_EQ(header.version, c.version) << c.what;
        EXPECT_EQ(header.layer, c.layer) << c.what;
        EXPECT_EQ(header.bitRate, c.bitRate) << c.what;
        // 1 kbit/s is 1000 / 8 = 125 bytes a second, so 128 gives 16000 and the reserved layer's 0
        // stays 0.
        EXPECT_EQ(header.byteRate, c.bitRate * 125L) << c.what;
        EXPECT_EQ(header.sampleRate, c.sampleRate) << c.what;
        EXPECT_EQ(header.channels, c.channels) << c.what;
        EXPECT_EQ(header.headerOffset, c.offset) << c.what;
        EXPECT_EQ(header.fileSize, static_cast<long long>(content.size())) << c.what;
    }
}

TEST_F(AudioHeadersTest, Mp3PlayingTimeAndFailures) {
    // 128 kbit/s is 16000 bytes a second.
    std::string content = bytes({0xFF, 0xFB, 0x90, 0x00}) + std::string(48000 - 4, '\0');
    EXPECT_EQ(readMp3Header(file(content).c_str()).seconds(), 3);
    Mp3Header none;
    EXPECT_EQ(none.seconds(), 0) << "no byte rate";

    EXPECT_EQ(thrownText([&] { readMp3Header(file("plain text, no frames").c_str()); }),
              "is not a MP3");
    EXPECT_EQ(thrownText([&] {
                  readMp3Header(file(bytes({0xFF, 0xFB})).c_str());
              }),
              "is not a MP3")
        << "a header cut off by the end of the file";
    EXPECT_EQ(thrownText([&] {
                  // The size bytes 0, 7F, 0, 0 mean 127 * 16384 = 2080768 bytes, far past the end,
                  // so the valid frame right behind the tag header must not be found.
                  readMp3Header(file("ID3" + bytes({3, 0, 0, 0, 0x7F, 0, 0}) +
                                     bytes({0xFF, 0xFB, 0x90, 0x00}))
                                    .c_str());
              }),
              "is not a MP3")
        << "a tag longer than the file hides everything";
    std::string missing = dir + "/missing.mp3";
    EXPECT_EQ(thrownText([&] { readMp3Header(missing.c_str()); }), "Cannot open " + missing);
}

TEST_F(AudioHeadersTest, MpegBitRateTable) {
    struct Case {
        int version, layer, index, kbits;
    };
    // Index 0 is the free format and yields 1 rather than 0, which keeps it distinct from the
    // invalid index 15 and the reserved layer 0.
    const Case cases[] = {
        {1, 1, 1, 32},   {1, 1, 14, 448}, {1, 2, 1, 32},   {1, 2, 14, 384},
        {1, 3, 1, 32},   {1, 3, 14, 320}, {1, 3, 9, 128},  {2, 1, 1, 32},
        {2, 1, 14, 256}, {2, 2, 1, 8},    {2, 2, 14, 160}, {2, 3, 8, 64},
        {1, 3, 0, 1},    {2, 2, 0, 1},    {1, 3, 15, 0},   {1, 0, 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mp3BitRate(c.version, c.layer, c.index), c.kbits)
            << c.version << "/" << c.layer << "/" << c.index;
    }
}

TEST_F(AudioHeadersTest, OggIdentificationAndLength) {
    std::string shortFile =
        oggPage(0x02, 0) + vorbisIdent(0, 2, 44100) + oggPage(0x00, 88200) + oggPage(0x04, 441000);
    OggHeader header = readOggHeader(file(shortFile).c_str());
    EXPECT_EQ(header.channels, 2);
    EXPECT_EQ(header.sampleRate, 44100);
    EXPECT_EQ(header.totalSamples, 441000) << "the last page, not a middle one";
    EXPECT_EQ(header.seconds(), 10);
    EXPECT_EQ(header.fileSize, static_cast<long long>(shortFile.size()));

    // A long file is read from 16384 bytes before its end: an earlier last-page mark with a
    // larger granule is outside that window.
    std::string longFile = oggPage(0x02, 0) + vorbisIdent(0, 1, 22050) + oggPage(0x04, 99999999) +
                           std::string(40000, 'a') + oggPage(0x00, 1) + oggPage(0x04, 66150) +
                           std::string(100, 'z');
    // The bytes after the run of 'a' are two 31-byte page heads and 100 of filler, 162 in all,
    // well inside the window. 66150 samples at 22050 Hz are 3 seconds.
    header = readOggHeader(file(longFile).c_str());
    EXPECT_EQ(header.channels, 1);
    EXPECT_EQ(header.totalSamples, 66150);
    EXPECT_EQ(header.seconds(), 3);

    // "OggS" without a version byte of 0 is no page mark; a stream without a last page is 0.
    header = readOggHeader(
        file(vorbisIdent(0, 2, 48000) + "OggSx" + littleEndian(5, 8) + std::string(1, '\0'))
            .c_str());
    EXPECT_EQ(header.totalSamples, 0);
    EXPECT_EQ(header.seconds(), 0);

    EXPECT_EQ(thrownText([&] { readOggHeader(file(oggPage(2, 0) + "vorbis").c_str()); }),
              "no Vorbis identification header");
    EXPECT_EQ(thrownText([&] { readOggHeader(file(vorbisIdent(1, 2, 44100)).c_str()); }),
              "unknown vorbis_version 1");
    // The literal becomes a string only up to its first zero byte, so the file holds the seven
    // bytes of the mark and nothing of the version.
    EXPECT_EQ(thrownText([&] { readOggHeader(file("\x01vorbis\0\0").c_str()); }),
              "no Vorbis identification header")
        << "cut off inside the header";
    // With samples but no rate, seconds() has to return 0 instead of dividing by zero.
    OggHeader zeroRate;
    zeroRate.totalSamples = 100;
    EXPECT_EQ(zeroRate.seconds(), 0);
}

TEST_F(AudioHeadersTest, WavHeadersAndCDAudio) {
    struct Case {
        const char* what;
        std::string content;
        const char* error;
        bool cdAudio;
        long long seconds;
    };
    // Seconds follow from the declared data size, as the files have no samples: 22050 Hz mono at
    // 16 bits is 44100 bytes a second, so 44100 * 2 gives 2. CD audio needs 44100 Hz, two channels
    // and 16 bits together; the rows expecting false each miss at least one.
    const Case cases[] = {
        {"CD audio", wav(1, 2, 44100, 16, 176400 * 3), "", true, 3},
        {"22050 Hz mono", wav(1, 1, 22050, 16, 44100 * 2), "", false, 2},
        {"44100 Hz mono", wav(1, 1, 44100, 16, 0), "", false, 0},
        {"8-bit stereo", wav(1, 2, 44100, 8, 0), "", false, 0},
        {"float samples", wav(3, 2, 44100, 32, 0), "has an invalid format", false, 0},
        {"shorter than a header", wav(1, 2, 44100, 16, 0).substr(0, 43), "is not a WAV", false, 0},
        {"no RIFF", "RIFX" + wav(1, 2, 44100, 16, 0).substr(4), "is not a WAV", false, 0},
        {"no WAVE", wav(1, 2, 44100, 16, 0).replace(8, 4, "AVI "), "is not a WAV", false, 0},
    };
    for (const Case& c : cases) {
        std::string path = file(c.content);
        EXPECT_EQ(thrownText([&] { readWavHeader(path.c_str()); }), c.error) << c.what;
        // Rows with an error text stop here, because the second read would throw outside
        // thrownText and end the test.
        if (*c.error) continue;
        WavHeader header = readWavHeader(path.c_str());
        EXPECT_EQ(header.isCDAudio(), c.cdAudio) << c.what;
        EXPECT_EQ(header.seconds(), c.seconds) << c.what;
    }
    std::string target = file(wav(1, 2, 44100, 16, 0));
    std::string link = dir + "/link.wav";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Listed by hand, since file() did not create it; otherwise the link would keep the directory
    // from being removed.
    written.push_back(link);
    EXPECT_TRUE(readWavHeader(link.c_str()).isCDAudio());
    EXPECT_EQ(thrownText([&] { readWavHeader(link.c_str(), true); }), "Cannot open " + link)
        << "a link is not followed when the caller resolved the path itself";
}

TEST_F(AudioHeadersTest, TheCDAudioHeaderReadsBackAsCDAudio) {
    unsigned char header[44];
    makeCDAudioWavHeader(header, 1234568);
    std::string content(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(content.substr(0, 4), "RIFF");
    EXPECT_EQ(content.substr(4, 4), littleEndian(1234568 + 36, 4));
    EXPECT_EQ(content.substr(34, 2), littleEndian(16, 2));
    WavHeader back = readWavHeader(file(content).c_str());
    EXPECT_TRUE(back.isCDAudio());
    EXPECT_EQ(back.byteRate, 176400);
    EXPECT_EQ(back.dataSize, 1234568);

    // 2 to the power of 40 does not fit a 32-bit field. Cutting gives FFFFFFFF, whereas wrapping
    // the size plus 36 would leave 36, the value of an empty file.
    makeCDAudioWavHeader(header, 1LL << 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 4, 4), littleEndian(0xFFFFFFFFUL, 4))
        << "a size beyond the fields is cut, not wrapped";
}
