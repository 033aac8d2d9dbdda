// The contents of a session: data tracks of uploaded files, the per-chunk KB accounting and the
// session limit, the stream staying in step after failures, links, track naming, linked and
// converted tracks, walking the tracks, and the info file's reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/BufferInputStream.h"
#include "spool/SessionInfoFile.h"
#include "tests/support/StoreTestFixture.h"

using store_test::exists;
using store_test::readFile;
using store_test::thrownText;
using store_test::writeFile;

namespace {

// A stream holding bytes followed by a marker line, to see where a consumer stopped.
struct MarkedStream {
    // The stream is built over the bytes of text, with the marker appended after the payload. A
    // consumer that takes exactly the announced bytes leaves the marker as the next line.
    explicit MarkedStream(const std::string& bytes)
        : text(bytes + "MARK\n"), stream(text.data(), static_cast<int>(text.size())) {}
    // The next line left in the stream.
    std::string rest() {
        // A consumer that stops too early leaves payload bytes in front of the marker, so the
        // result differs from a bare "MARK". One that reads too far eats into it. A null from
        // readLine becomes "<end>", which keeps the comparison on a valid string.
        char line[64];
        return stream.readLine(line, sizeof line) ? line : "<end>";
    }
    // Must stay declared before stream: members are initialized in declaration order, and the
    // stream's constructor takes text's data pointer and size.
    std::string text;
    BufferInputStream stream;
};

// Builds the 44-byte header of a PCM WAV file. The RIFF size at offset 4 and the data size at
// offset 40 stay zero, so tests using it must not depend on those lengths.
std::string wavHeader(int channels, int rate, int bits) {
    std::string h(44, '\0');
    auto put16 = [&](int at, int v) {
        h[at] = static_cast<char>(v & 0xff);
        h[at + 1] = static_cast<char>((v >> 8) & 0xff);
    };
    // Stores the low byte first, as WAV requires: 44100 is 0xAC44 and becomes the bytes 44 AC 00
    // 00.
    auto put32 = [&](int at, long v) {
        for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::memcpy(&h[0], "RIFF", 4);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    // The format chunk has 16 bytes of content, and format tag 1 means PCM.
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    // Bytes per second, then bytes per sample frame: 2 channels at 44100 Hz and 16 bits give
    // 176400 and 4.
    put32(28, rate * channels * bits / 8);
    put16(32, channels * bits / 8);
    put16(34, bits);
    std::memcpy(&h[36], "data", 4);
    return h;
}

}  // namespace

class SessionTest : public store_test::SpoolFixture {
protected:
    void SetUp() override {
        SpoolFixture::SetUp();
        // Audio tracks are stored as they arrive unless a test plugs in its own converter.
        savedFactory = Session::setConverterFactory(nullptr);
        buildStore();
        // Keeps the address of the session that open returns by reference; the tests work on this
        // one session, whose directory is named after user and session.
        session = &open("alice", "disc");
        dir = spool + "/alice-disc";
    }

    // Uploads bytes as one complete file, announcing exactly their length, and returns the text of
    // the exception, or "" on success. By default the mode is -1, which leaves mode and time
    // untouched.
    std::string putFile(const char* name, const std::string& bytes, int mode = -1,
                        long long time = 0) {
        BufferInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
        return thrownText([&] { session->putFile(name, &stream, bytes.size(), mode, time); });
    }

    // The converter factory is set on the Session class, not on one session, so a test that plugs
    // in its own would affect later tests if the saved one were not put back. The base fixture is
    // torn down first, while the test's factory is still in place.
    void TearDown() override {
        SpoolFixture::TearDown();
        Session::setConverterFactory(savedFactory);
    }

    Session* session = nullptr;
    std::string dir;
    TrackConverterFactory savedFactory = nullptr;
};

TEST_F(SessionTest, NestedUploadGoesIntoTheFirstDataTrackWithPrivateDirectories) {
    EXPECT_EQ(putFile("a/b/c.txt", "x", 0644, 1234567890), "");
    EXPECT_EQ(readFile(dir + "/track001/a/b/c.txt"), "x");
    struct stat info;
    ASSERT_EQ(stat((dir + "/track001/a/b").c_str(), &info), 0);
    // The requested 0644 applies to the file only; the directories made on the way to it get 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/track001/a/b/c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(info.st_mtime, 1234567890);
    EXPECT_EQ(session->getFiles(), 1);
    EXPECT_EQ(session->getTracks(), 1);
    // One byte counts a whole KB.
    EXPECT_EQ(session->getTotal(), 1024);
    ASSERT_TRUE(session->writeInfo());
    EXPECT_EQ(readFile(dir + "/RIZedezuv.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
}

TEST_F(SessionTest, ModeMinusOneLeavesModeAndTimeAsCreated) {
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the file below is expected to have mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(putFile("plain", "x", -1, 5), "");
    struct stat info;
    ASSERT_EQ(stat((dir + "/track001/plain").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << "created under the process's umask";
    // The time of 5 passed with mode -1 must be ignored along with the mode.
    EXPECT_NE(info.st_mtime, 5);
}

TEST_F(SessionTest, FailuresConsumeEveryAnnouncedByte) {
    // The limit of 1 MB is 1024 KB, and the first upload announces 1025 KB, so it is just one KB
    // over.
    settings.set("maxMBytesPerSession", 1);
    {
        MarkedStream big(std::string(1025 * 1024, 'b'));
        EXPECT_EQ(thrownText([&] { session->putFile("big", &big.stream, 1025 * 1024, -1, 0); }),
                  "session too big");
        EXPECT_EQ(big.rest(), "MARK");
        EXPECT_EQ(session->getTotal(), 0) << "nothing of a refused upload is counted";
    }
    {
        MarkedStream data("12345");
        // The refused upload left no file open, so there is nothing to continue, yet the 5
        // announced bytes must still be taken from the stream.
        EXPECT_EQ(thrownText([&] { session->putFileContinue(&data.stream, 5); }), "no open file");
        EXPECT_EQ(data.rest(), "MARK");
    }
    {
        std::string shortText = "only";
        BufferInputStream shortStream(shortText.data(), 4);
        // Here 100 bytes are announced and 4 exist. The stream runs dry before the count is
        // reached, so there is no marker to check afterwards.
        EXPECT_EQ(thrownText([&] { session->putFile("short", &shortStream, 100, -1, 0); }),
                  "unexpected end of inStream");
    }
    {
        // The parent is a file: the upload cannot be opened.
        EXPECT_EQ(putFile("file", "x"), "");
        MarkedStream data("abc");
        EXPECT_EQ(thrownText([&] { session->putFile("file/below", &data.stream, 3, -1, 0); }),
                  "cannot open file");
        EXPECT_EQ(data.rest(), "MARK");
    }
    EXPECT_EQ(putFile("after", "fine"), "") << "the session stays usable";
}

TEST_F(SessionTest, NothingIsWrittenThroughALink) {
    std::string outside = root + "/outside";
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/target", "keep");
    session->linkFile(outside.c_str(), "docs");
    EXPECT_EQ(session->getLinks(), 1);
    // Three ways to reach the link: an existing file behind it, the link itself as the target, and
    // directories that would have to be created below it.
    for (const char* name : {"docs/target", "docs", "docs/new/deeper"}) {
        EXPECT_EQ(putFile(name, "evil"), "file name contains link") << name;
    }
    EXPECT_EQ(thrownText([&] { session->removeFile("docs/target"); }), "file name contains link");
    EXPECT_EQ(thrownText([&] { session->makeDir("docs/sub", 0); }), "file name contains link");
    EXPECT_EQ(readFile(outside + "/target"), "keep");
    EXPECT_FALSE(exists(outside + "/sub"));
    EXPECT_FALSE(exists(outside + "/new"));
    // Names beside the link still work.
    EXPECT_EQ(putFile("other/file", "ok"), "");

    // A track linked to a directory is never written into either.
    session->linkTrack(outside.c_str(), "data");
    // The upload succeeds while outside/target keeps its content, which shows that the file landed
    // somewhere other than in the linked directory.
    EXPECT_EQ(putFile("target", "evil"), "");
    EXPECT_EQ(readFile(outside + "/target"), "keep");
    MarkedStream more("evil");
    EXPECT_EQ(thrownText([&] { session->storeTrack(&more.stream, 4); }), "cannot store track");
    EXPECT_EQ(more.rest(), "MARK");
}

TEST_F(SessionTest, TrackNamesFollowTheTypes) {
    EXPECT_EQ(session->newTrack("inf", true), 1) << "inf without a track starts a plain one";
    EXPECT_EQ(session->getCurrentTrack().cStr(), dir + "/track001");
    EXPECT_EQ(session->newTrack("WAV", true), 2);
    // An inf belongs to the audio track before it and shares its number: after WAV took 2, INF
    // also returns 2 and only the extension changes. Types are matched without regard to case.
    EXPECT_EQ(session->newTrack("INF", true), 2);
    EXPECT_EQ(session->getCurrentTrack().cStr(), dir + "/track002.inf");
    EXPECT_EQ(session->newTrack("iso", true), 3);
    EXPECT_EQ(session->getCurrentTrack().cStr(), dir + "/track003.iso");
    // An unknown type still gets a number, but its name has no extension.
    EXPECT_EQ(session->newTrack("something", true), 4);
    EXPECT_EQ(session->getCurrentTrack().cStr(), dir + "/track004");
    // A file after an image track goes into a new data track.
    EXPECT_EQ(session->newTrack("image", true), 5);
    EXPECT_EQ(putFile("f", "x"), "");
    EXPECT_TRUE(exists(dir + "/track006/f"));
}

TEST_F(SessionTest, StoredTracksAreAppendedAndWalkedInOrder) {
    session->newTrack("wav", true);
    for (const char* piece : {"abc", "def"}) {
        BufferInputStream stream(piece, 3);
        session->storeTrack(&stream, 3);
    }
    EXPECT_EQ(readFile(dir + "/track001.wav"), "abcdef");
    // The inf text goes beside track001.wav without using up a number, so the data file that
    // follows opens track 2 and the walk below does not return the inf as a track.
    session->newTrack("inf", true);
    BufferInputStream info("text", 4);
    session->storeTrack(&info, 4);
    EXPECT_EQ(putFile("data.txt", "x"), "");

    EXPECT_EQ(session->firstTrack().cStr(), dir + "/track001.wav");
    EXPECT_EQ(session->nextTrack().cStr(), dir + "/track002");
    // An empty name marks the end of the walk.
    EXPECT_EQ(session->nextTrack().length(), 0);
    EXPECT_EQ(session->getCurrentTrackNumber(), 2);
}

// A track number given out but never made into a track is passed over, and an audio track
// left empty because it did not convert stops the walk with an error: a job never writes fewer
// tracks than the session holds.
TEST_F(SessionTest, TheWalkPassesOverUnusedNumbersAndRefusesEmptyAudio) {
    session->newTrack("wav", true);
    BufferInputStream samples("abc", 3);
    session->storeTrack(&samples, 3);
    session->newTrack("dir", true);  // number 2, never created
    session->newTrack("iso", true);
    BufferInputStream image("ISO!", 4);
    session->storeTrack(&image, 4);
    EXPECT_EQ(session->firstTrack().cStr(), dir + "/track001.wav");
    // The walk goes from 1 straight to 3, because nothing exists on disk for number 2.
    EXPECT_EQ(session->nextTrack().cStr(), dir + "/track003.iso");
    EXPECT_EQ(session->nextTrack().length(), 0);

    // Emptying the stored file puts it in the state a failed conversion would leave; the walk must
    // notice it already at firstTrack.
    writeFile(dir + "/track001.wav", "");
    EXPECT_EQ(thrownText([&] { session->firstTrack(); }),
              "audio track track001.wav holds no audio (it could not be converted)");
}

TEST_F(SessionTest, LinkedTracksAreLinkedWhenCDAudioAndCopiedOtherwise) {
    std::string cd = root + "/cd.wav";
    std::string half = root + "/half.wav";
    // Only the format fields separate the two files: 44100 Hz, stereo, 16 bits is CD audio and
    // gets linked, while the same at 22050 Hz does not.
    writeFile(cd, wavHeader(2, 44100, 16) + "samples");
    writeFile(half, wavHeader(2, 22050, 16) + "samples");
    writeFile(root + "/text.wav", "no header here");
    session->linkTrack(cd.c_str(), "wav");
    char target[256] = {};
    // readlink adds no terminating zero. The zeroed buffer and the size reduced by one make sure
    // that target ends as a string.
    ASSERT_GT(readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, cd);
    session->linkTrack(half.c_str(), "WAV");
    struct stat info;
    // lstat looks at the entry itself; stat would follow a link and report a regular file in both
    // cases.
    ASSERT_EQ(lstat((dir + "/track002.wav").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "a file that is not CD audio is converted, not linked";
    EXPECT_EQ(thrownText([&] { session->linkTrack((root + "/text.wav").c_str(), "wav"); }),
              "is not a WAV");
    EXPECT_EQ(thrownText([&] { session->linkTrack((root + "/none.mp3").c_str(), "mp3"); }),
              "Cannot open track " + root + "/none.mp3 on the server");
}

namespace {

// Doubles every byte; the first block starts with the 44 bytes reserved for the header.
class DoublingConverter : public TrackConverter {
public:
    void setInput(InputStream* stream) override { input = stream; }
    // Pieces add up: the bytes are only counted here and are read from the input when getOutput
    // runs.
    void addInput(long long n) override { pending += n; }
    void endInput() override { ended = true; }
    // Each call rebuilds out, so a returned block is valid only until the next call. Once the
    // header and tail have been given and nothing is pending, it returns 0.
    int getOutput(const char** block) override {
        out.clear();
        if (!headerGiven) {
            out.assign(44, 'H');
            headerGiven = true;
        }
        while (pending > 0) {
            int c = input->read();
            if (c < 0) throw new Exception("unexpected end of inStream");
            pending--;
            out.append(2, static_cast<char>(c));
        }
        // The tail appears once, and only after endInput, so it reaches the track only if the
        // session asks for output again after ending the input.
        if (ended && !tailGiven) {
            out += "END";
            tailGiven = true;
        }
        *block = out.data();
        return static_cast<int>(out.size());
    }
    // pwrite at offset 0 overwrites the first 4 of the 44 reserved bytes without moving the file
    // position. The negation and cast only silence the unused-result warning.
    void writeHeader(int fd) override { (void)!pwrite(fd, "HEAD", 4, 0); }

private:
    InputStream* input = nullptr;
    long long pending = 0;
    bool ended = false;
    bool headerGiven = false;
    bool tailGiven = false;
    std::string out;
};

TrackConverter* makeDoubling(const char* type, const ConfigSnapshot&) {
    return new DoublingConverter();
}

}  // namespace

TEST_F(SessionTest, AConverterTurnsPiecesIntoOneTrackWithItsHeader) {
    // The session is already open at this point, so the factory must be looked up later than the
    // opening for this to take effect.
    Session::setConverterFactory(makeDoubling);
    session->newTrack("mp3", false);
    for (const char* piece : {"ab", "c"}) {
        BufferInputStream stream(piece, static_cast<int>(std::strlen(piece)));
        session->storeTrack(&stream, std::strlen(piece));
    }
    session->closeAudioTrack();
    // The pieces "ab" and "c" become "aabb" and "cc", and closing adds "END". "HEAD" replaces 4 of
    // the 44 reserved bytes, which leaves 40 of them.
    EXPECT_EQ(readFile(dir + "/track001.wav"), "HEAD" + std::string(40, 'H') + "aabbccEND");
}

TEST_F(SessionTest, InfoFileReaderFollowsTheLineRule) {
    struct Case {
        const char* text;
        int files, tracks;
        long long kb;
    };
    // In order: plain lines; names in any case, blanks around them, and a tab as separator; a
    // commented-out, an unknown and an empty line; negative, non-numeric and too large values,
    // which count 0; a last line without a newline.
    const Case cases[] = {
        {"sizeInKBytes=3\nfiles=2\ntracks=1\n", 2, 1, 3},
        {"  SIZEINKBYTES = 9\t\nFiles\t4\n", 4, 0, 9},
        {"#files=5\nfiles=6\nunknown=7\n\n", 6, 0, 0},
        {"files=-3\ntracks=x\nsizeInKBytes=99999999999\n", 0, 0, 0},
        {"tracks=8", 0, 8, 0},
    };
    for (const Case& c : cases) {
        SessionCounts counts = SessionInfoFile::parse(c.text, std::strlen(c.text));
        EXPECT_EQ(counts.files, c.files) << c.text;
        EXPECT_EQ(counts.tracks, c.tracks) << c.text;
        EXPECT_EQ(counts.sizeInKBytes, c.kb) << c.text;
    }
    // A line longer than 1023 characters is read in pieces: its tail is a line of its own.
    std::string longLine = "x=" + std::string(1021, 'y') + "files=4\n";
    // "x=" and 1021 times "y" make exactly 1023 characters, so the first piece ends right before
    // "files=4", which is then read as a separate line.
    EXPECT_EQ(SessionInfoFile::parse(longLine.data(), longLine.size()).files, 4);

    std::string reopened = spool + "/alice-old";
    mkdir(reopened.c_str(), 0700);
    writeFile(reopened + "/RIZedezuv.info", "sizeInKBytes=2\nfiles=3\n");
    Session& old = open("alice", "old", false);
    EXPECT_EQ(old.getTracks(), 0) << "a missing tracks line counts 0";
    // The info file counts in KB and the session in bytes: 2 KB are 2048.
    EXPECT_EQ(old.getTotal(), 2048);
}
