// Audio tracks through the real decoders (sox, mpg123, ogg123) into a session: pieces of an
// upload become one CD-audio track with a correct header, a decoder that gives up fails the
// upload once while the client's stream stays in step, 8-bit WAV input stays signed, linked
// files are converted or linked, and the decoder argument lists follow the sox generation.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/BufferInputStream.h"
#include "spool/AudioHeaders.h"
#include "spool/AudioToWAV.h"
#include "tests/support/AudioFiles.h"
#include "tests/support/StoreTestFixture.h"

using riz_test::expectCDAudioWav;
using riz_test::haveProgram;
using riz_test::littleEndian;
using riz_test::runQuietly;
using store_test::readFile;
using store_test::thrownText;
using store_test::writeFile;

class AudioToWAVTest : public store_test::SpoolFixture {
protected:
    void SetUp() override {
        SpoolFixture::SetUp();
        Session::setConverterFactory(&AudioToWAV::forTrackType);
        buildStore();
        session = &open("alice", "audio");
        dir = spool + "/alice-audio";
        sine = root + "/sine22050mono.wav";
        ASSERT_TRUE(runQuietly({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", sine, "synth",
                                "1.5", "sine", "440"}));
    }

    // Uploads content as the given track type in pieces of the given sizes ("continue" after
    // the first), each piece followed in its stream by a marker the upload must not touch.
    std::string upload(const char* type, const std::string& content, std::vector<size_t> sizes) {
        session->newTrack(type, false);
        size_t at = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            size_t n = i + 1 == sizes.size() ? content.size() - at : sizes[i];
            std::string piece = content.substr(at, n) + "MARK\n";
            at += n;
            BufferInputStream stream(piece.data(), static_cast<int>(piece.size()));
            std::string error = thrownText([&] { session->storeTrack(&stream, n); });
            char line[16];
            EXPECT_STREQ(stream.readLine(line, sizeof line), "MARK") << "piece " << i;
            if (!error.empty()) return error;
        }
        return "";
    }

    Session* session = nullptr;
    std::string dir;
    std::string sine;
};

TEST_F(AudioToWAVTest, WavOfAnotherRateIsConvertedFromSeveralPieces) {
    std::string content = readFile(sine);
    ASSERT_EQ(upload("wav", content, {1000, 30001, 0}), "");
    session->closeAudioTrack();
    // 1.5 seconds at 44100 Hz, 4 bytes a sample.
    expectCDAudioWav(dir + "/track001.wav", 264600, 264600);
}

TEST_F(AudioToWAVTest, Mp3AndOggAreDecodedIntoCDAudio) {
    if (!haveProgram("lame") || !haveProgram("oggenc")) GTEST_SKIP() << "lame or oggenc missing";
    std::string stereo = root + "/stereo.wav";
    ASSERT_TRUE(runQuietly(
        {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo, "synth", "2", "sine", "330"}));
    std::string mp3 = root + "/a.mp3", ogg = root + "/a.ogg", monoMp3 = root + "/m.mp3";
    ASSERT_TRUE(runQuietly({"lame", "--quiet", "-b", "128", stereo, mp3}));
    ASSERT_TRUE(runQuietly(
        {"lame", "--quiet", "-m", "m", "--resample", "22.05", "-b", "32", sine, monoMp3}));
    ASSERT_TRUE(runQuietly({"oggenc", "-Q", stereo, "-o", ogg}));
    std::string monoOgg = root + "/m.ogg";
    ASSERT_TRUE(runQuietly({"oggenc", "-Q", sine, "-o", monoOgg}));

    std::string content = readFile(mp3);
    ASSERT_EQ(upload("MP3", content, {417, content.size() / 2, 0}), "");
    std::string oggContent = readFile(ogg);
    // A new track closes the previous one, header and all.
    ASSERT_EQ(upload("ogg", oggContent, {100, 5000, 0}), "");
    ASSERT_EQ(upload("mp3", readFile(monoMp3), {2000, 0}), "");
    // An Ogg stream at another rate: its first piece is too short to show the header.
    ASSERT_EQ(upload("ogg", readFile(monoOgg), {20, 0}), "");
    session->closeAudioTrack();

    expectCDAudioWav(dir + "/track001.wav", 352800, 352800 + 4 * 2304);
    expectCDAudioWav(dir + "/track002.wav", 352800, 352800);
    // 1.5 seconds of mono 22050 Hz, resampled and doubled into stereo (plus the codec's frame).
    expectCDAudioWav(dir + "/track003.wav", 264600, 264600 + 4 * 2 * 1152 * 2);
    expectCDAudioWav(dir + "/track004.wav", 264600, 264600);
}

TEST_F(AudioToWAVTest, ADecoderThatGivesUpFailsTheUploadOnceAndConsumesEveryByte) {
    if (!haveProgram("lame")) GTEST_SKIP() << "lame missing";
    std::string stereo = root + "/stereo.wav", mp3 = root + "/a.mp3";
    ASSERT_TRUE(runQuietly(
        {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo, "synth", "2", "sine", "330"}));
    ASSERT_TRUE(runQuietly({"lame", "--quiet", "-b", "128", stereo, mp3}));
    std::string good = readFile(mp3);
    // A valid start, then bytes without any frame: mpg123 gives up resyncing and ends while
    // most of the upload is still due.
    std::string garbage(300000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 7919) >> 3);
    std::string corrupt = good.substr(0, 8000) + garbage + good;

    EXPECT_EQ(upload("mp3", corrupt, {20000, 0}), "unexpected end of converter");
    // The failure is reported once, and the failed track is gone whole: the next one takes
    // its number.
    EXPECT_EQ(thrownText([&] { session->closeAudioTrack(); }), "");
    EXPECT_FALSE(store_test::exists(dir + "/track001.wav"));
    EXPECT_EQ(session->getTracks(), 0);
    EXPECT_EQ(upload("wav", readFile(sine), {0}), "");
    session->closeAudioTrack();
    expectCDAudioWav(dir + "/track001.wav", 264600, 264600);
}

TEST_F(AudioToWAVTest, EightBitInputBecomesSignedSamples) {
    // 0x80 is silence in unsigned 8-bit samples; in CD audio silence is 0.
    std::string samples(8000, '\x80');
    std::string u8 = "RIFF" + littleEndian(samples.size() + 36, 4) + "WAVEfmt " +
                     littleEndian(16, 4) + littleEndian(1, 2) + littleEndian(1, 2) +
                     littleEndian(8000, 4) + littleEndian(8000, 4) + littleEndian(1, 2) +
                     littleEndian(8, 2) + "data" + littleEndian(samples.size(), 4) + samples;
    ASSERT_EQ(upload("wav", u8, {0}), "");
    session->closeAudioTrack();
    std::string track = readFile(dir + "/track001.wav");
    ASSERT_GT(track.size(), 44u + 1000);
    int loudest = 0;
    for (size_t i = 44; i + 1 < track.size(); i += 2) {
        int16_t sample = static_cast<int16_t>(static_cast<unsigned char>(track[i]) |
                                              (static_cast<unsigned char>(track[i + 1]) << 8));
        loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    }
    EXPECT_LE(loudest, 4) << "silence (at most dither), not the full scale of unsigned words";
}

TEST_F(AudioToWAVTest, LinkedFilesAreConvertedUnlessTheyAreCDAudio) {
    std::string cd = root + "/cd.wav";
    ASSERT_TRUE(runQuietly({"sox", sine, "-r", "44100", "-c", "2", "-b", "16", cd}));
    session->linkTrack(cd.c_str(), "wav");
    session->linkTrack(sine.c_str(), "wav");
    session->closeAudioTrack();
    char target[512] = {};
    ASSERT_GT(readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, cd);
    expectCDAudioWav(dir + "/track002.wav", 264600, 264600);
}

TEST_F(AudioToWAVTest, DecoderArgumentsFollowTheConfiguredTools) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* type;
        const char* soxVersion;
        Args expected;
    };
    const Case cases[] = {
        {"wav",
         "14.4.2",
         {"/s/sox", "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-e", "signed-integer", "-b",
          "16", "-c", "2", "-"}},
        {"WAV",
         "",
         {"/s/sox", "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-e", "signed-integer", "-b",
          "16", "-c", "2", "-"}},
        {"wav",
         "12.17.9",
         {"/s/sox", "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-w", "-c", "2", "-"}},
        {"mp3", "", {"/m/mpg123", "-q", "-r", "44100", "-s", "--stereo", "-"}},
        {"Ogg", "", {"/o/ogg123", "-d", "raw", "-f", "-", "-q", "-"}},
        {"ogg-resampled",
         "14.4.2",
         {"/s/sox", "-t", "ogg", "-", "-t", ".raw", "-r", "44100", "-e", "signed-integer", "-b",
          "16", "-c", "2", "-"}},
        {"iso", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioToWAV::decoderArguments(c.type, "/s/sox", c.soxVersion, "/m/mpg123",
                                               "  -q -r 44100\t-s --stereo -  ", "/o/ogg123"),
                  c.expected)
            << c.type << " " << c.soxVersion;
    }
    EXPECT_EQ(AudioToWAV::forTrackType("data", *config.snapshot()), nullptr);
}

TEST_F(AudioToWAVTest, AMissingDecoderFailsTheTrackWithoutLosingTheStream) {
    std::string error;
    {
        ScopedSettings missing(config);
        missing.set("soxPath", root + "/no-such-sox");
        error = upload("wav", readFile(sine), {5000, 0});
    }
    EXPECT_EQ(error, "unexpected end of converter");
    EXPECT_EQ(thrownText([&] { session->closeAudioTrack(); }), "");
    EXPECT_FALSE(store_test::exists(dir + "/track001.wav"))
        << "no empty track is left to be written";
    EXPECT_EQ(session->getTracks(), 0);
}
