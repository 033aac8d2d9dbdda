// Audio tracks through the real daemon and the real decoders: an MP3, an Ogg Vorbis and a
// 22050 Hz mono WAV uploaded in several pieces become CD-audio WAV tracks with correct headers;
// a corrupt MP3 fails with "unexpected end of converter" while the connection stays in step;
// a CD-audio WAV on the server is linked, another one converted; "list" shows play times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "spool/AudioHeaders.h"
#include "tests/integration/Harness.h"
#include "tests/support/AudioFiles.h"

using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::expectCDAudioWav;
using riz_test::littleEndian;
using riz_test::runQuietly;

namespace {

const std::vector<std::string> okLine = {"OK "};

}  // namespace

class AudioTest : public DaemonTest {
protected:
    void SetUp() override {
        if (!runQuietly({"sh", "-c", "command -v lame && command -v oggenc"}))
            GTEST_SKIP() << "lame or oggenc missing";
        harness.addConfigLine("simulation = on");
        harness.addConfigLine("verify = 0");
        harness.addConfigLine("audioCDSupport = on");
        harness.addConfigLine("MP3decoding = on");
        harness.addConfigLine("oggDecoding = on");
        ASSERT_EQ(
            harness.runProgram(riz_test::Harness::binDir() + "/simdrive-ctl", {"init"}).exitStatus,
            0);
        harness.writeAccount("alice", "secret");
        std::string dir = harness.exportDir;
        mono = dir + "/mono.wav";
        stereo = dir + "/stereo.wav";
        mp3 = dir + "/song.mp3";
        ogg = dir + "/song.ogg";
        ASSERT_TRUE(runQuietly({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", mono, "synth",
                                "1.5", "sine", "440"}));
        ASSERT_TRUE(runQuietly({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo, "synth",
                                "2", "sine", "330"}));
        ASSERT_TRUE(runQuietly({"lame", "--quiet", "-b", "128", stereo, mp3}));
        ASSERT_TRUE(runQuietly({"oggenc", "-Q", stereo, "-o", ogg}));
        ASSERT_TRUE(harness.start()) << harness.lastError();
        client = harness.openCommandConnection();
        ASSERT_TRUE(client);
        ASSERT_EQ(client->command("setProtocol 4"), okLine);
        ASSERT_EQ(client->command("login alice secret").back().rfind("OK", 0), 0u);
    }

    // Sends the file's bytes as a track in pieces: the first with the type, the rest
    // "continue"; returns the final reply of each piece.
    std::vector<std::string> putTrack(const std::string& type, const std::string& bytes,
                                      std::vector<size_t> sizes) {
        std::vector<std::string> replies;
        size_t at = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            size_t n = i + 1 == sizes.size() ? bytes.size() - at : sizes[i];
            std::string word = i == 0 ? type : "continue";
            client->sendRaw("putTrack " + word + " " + std::to_string(n) + "\n" +
                            bytes.substr(at, n));
            at += n;
            std::vector<std::string> lines = client->readUntilFinal();
            replies.push_back(lines.empty() ? "no reply" : lines.back());
        }
        return replies;
    }

    std::unique_ptr<Client> client;
    std::string mono, stereo, mp3, ogg;
};

TEST_F(AudioTest, UploadsInPiecesBecomeCDAudioTracks) {
    ASSERT_EQ(client->command("newSession music"), okLine);
    std::string mp3Bytes = riz_test::slurp(mp3);
    std::vector<std::string> stored = {"OK file stored", "OK file stored", "OK file stored"};
    EXPECT_EQ(putTrack("mp3", mp3Bytes, {1000, 9000, 0}), stored);
    EXPECT_EQ(putTrack("ogg", riz_test::slurp(ogg), {3000, 10, 0}), stored);
    EXPECT_EQ(putTrack("wav", riz_test::slurp(mono), {44, 20000, 0}), stored);
    ASSERT_EQ(client->command("closeSession"), okLine);

    std::string dir = harness.spoolDir + "/alice-music";
    expectCDAudioWav(dir + "/track001.wav", 352800, 352800 + 4 * 2304);
    expectCDAudioWav(dir + "/track002.wav", 352800, 352800);
    expectCDAudioWav(dir + "/track003.wav", 264600, 264600);
}

TEST_F(AudioTest, ACorruptMp3FailsAndTheConnectionStaysInStep) {
    ASSERT_EQ(client->command("newSession broken"), okLine);
    std::string good = riz_test::slurp(mp3);
    std::string garbage(300000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 7919) >> 3);
    std::string corrupt = good.substr(0, 8000) + garbage + good;
    std::vector<std::string> replies = putTrack("mp3", corrupt, {20000, 0});
    ASSERT_EQ(replies.size(), 2u);
    // The decoder gives up during the upload (within the first piece or while the second is
    // due, depending on how much it had read); the rest of the track fails with it.
    std::string failed = "ERR unexpected end of converter";
    EXPECT_TRUE(replies[0] == "OK file stored" || replies[0] == failed) << replies[0];
    EXPECT_EQ(replies[1], failed);
    // Every announced byte was consumed: the next commands are read as commands. The failed
    // track is gone whole, so the next one takes its number.
    EXPECT_EQ(client->command("noop"), okLine);
    EXPECT_EQ(putTrack("wav", riz_test::slurp(mono), {0}),
              std::vector<std::string>{"OK file stored"});
    ASSERT_EQ(client->command("closeSession"), okLine);
    expectCDAudioWav(harness.spoolDir + "/alice-broken/track001.wav", 264600, 264600);
    EXPECT_NE(riz_test::slurp(harness.spoolDir + "/alice-broken/RIZedezuv.info").find("tracks=1"),
              std::string::npos);
}

// Audio that does not convert is refused while the client uploads it: a track whose start
// cannot be of its type at once, one whose decoder fails at its end when the track is closed
// (by the next track here), and a job never leaves such a track out silently.
TEST_F(AudioTest, AudioThatDoesNotConvertIsRefused) {
    ASSERT_EQ(client->command("newSession refused"), okLine);
    std::string text = "this is no audio at all, just some words in a file\n";
    EXPECT_EQ(putTrack("wav", text, {0}),
              std::vector<std::string>{"ERR audio track not converted: is not a WAV"});
    EXPECT_EQ(putTrack("mp3", text, {0}),
              std::vector<std::string>{"ERR audio track not converted: is not a MP3"});
    EXPECT_EQ(client->command("noop"), okLine);
    std::string cut = riz_test::slurp(ogg).substr(0, 3000);
    EXPECT_EQ(putTrack("ogg", cut, {0}), std::vector<std::string>{"OK file stored"});
    std::vector<std::string> next = putTrack("wav", riz_test::slurp(mono), {0});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].rfind("ERR audio track track001.wav not converted: ", 0), 0u) << next[0];
    EXPECT_EQ(client->command("noop"), okLine);
    // The session keeps the refused track, empty: writing it refuses the session.
    ASSERT_EQ(client->command("closeSession"), okLine);
    EXPECT_EQ(riz_test::slurp(harness.spoolDir + "/alice-refused/track001.wav"), "");
    ASSERT_EQ(client->command("openSession refused").back(), "OK ");
    std::vector<std::string> burn = client->command("burnSession", 60000);
    ASSERT_FALSE(burn.empty());
    EXPECT_EQ(burn.back(),
              "ERR audio track track001.wav holds no audio (it could not be converted)")
        << riz_test::joinLines(burn);
}

TEST_F(AudioTest, LinkedTracksAndPlayTimesInTheListing) {
    ASSERT_EQ(client->command("newSession linked"), okLine);
    EXPECT_EQ(client->command("linkTrack /stereo.wav wav"),
              std::vector<std::string>{"OK track linked"});
    EXPECT_EQ(client->command("linkTrack /song.mp3 mp3"),
              std::vector<std::string>{"OK track linked"});
    ASSERT_EQ(client->command("closeSession"), okLine);
    std::string dir = harness.spoolDir + "/alice-linked";
    char target[1024] = {};
    ASSERT_GT(readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), stereo);
    expectCDAudioWav(dir + "/track002.wav", 352800, 352800 + 4 * 2304);

    std::vector<std::string> listed = client->command("list /");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "OK list done");
    auto line = [&](const std::string& name) {
        for (const std::string& l : listed) {
            if (l.find(" " + name) != std::string::npos) return l;
        }
        return std::string("<none>");
    };
    EXPECT_NE(line("mono.wav").find("mono.wav WAV 1"), std::string::npos) << line("mono.wav");
    EXPECT_NE(line("stereo.wav").find("stereo.wav WAV 2"), std::string::npos);
    EXPECT_NE(line("song.mp3").find("song.mp3 MP3 2"), std::string::npos) << line("song.mp3");
    EXPECT_NE(line("song.ogg").find("song.ogg OGG 2"), std::string::npos) << line("song.ogg");
}
