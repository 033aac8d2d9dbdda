// The disc reader on small hand-made discs held in memory: the volume descriptors and the last
// session, plain ISO 9660 names as an image builder writes them, directory records that lie
// (broken name lengths, oversized directories, a Rock Ridge continuation that points at
// itself), files of several extents, and the image comparison with a run of differing sectors
// and an unreadable run-out at the end of the medium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/disc/Compare.h"
#include "tools/disc/Iso9660.h"
#include "tools/disc/SectorFile.h"

namespace {

using disc::sectorSize;

void put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
        at[7 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// A disc in memory; sectors from `readable` on cannot be read (a run-out, a scratch).
class MemoryDisc : public disc::SectorReader {
public:
    explicit MemoryDisc(long sectors) : bytes(static_cast<size_t>(sectors) * sectorSize) {}
    unsigned char* sector(long n) { return bytes.data() + static_cast<size_t>(n) * sectorSize; }
    long sectors() const { return static_cast<long>(bytes.size() / sectorSize); }
    bool read(long first, int count, unsigned char* buffer, std::string& error) const override {
        if (first < 0 || first + count > sectors() || first + count > readable) {
            error = "unreadable";
            return false;
        }
        std::memcpy(buffer, bytes.data() + static_cast<size_t>(first) * sectorSize,
                    static_cast<size_t>(count) * sectorSize);
        return true;
    }

    // A directory record at `at` in a directory sector; returns the bytes it takes.
    static int record(unsigned char* at, const std::string& name, uint32_t extent, uint32_t size,
                      unsigned char flags, const std::string& systemUse = "") {
        int nameLength = static_cast<int>(name.size());
        int length = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
        length += static_cast<int>(systemUse.size());
        length += length % 2;
        std::memset(at, 0, static_cast<size_t>(length));
        at[0] = static_cast<unsigned char>(length);
        put32(at + 2, extent);
        put32(at + 10, size);
        at[25] = flags;
        at[32] = static_cast<unsigned char>(nameLength);
        std::memcpy(at + 33, name.data(), name.size());
        std::memcpy(at + 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0), systemUse.data(),
                    systemUse.size());
        return length;
    }

    // A session at start: its primary descriptor (volume space `space`), a terminator, and a
    // root directory one sector long at start + 18 holding "." and "..".
    void session(long start, uint32_t space, const std::string& rootSystemUse = "") {
        unsigned char* pvd = sector(start + 16);
        pvd[0] = 1;
        std::memcpy(pvd + 1, "CD001", 5);
        pvd[6] = 1;
        put32(pvd + 80, space);
        record(pvd + 156, std::string(1, '\0'), static_cast<uint32_t>(start + 18), sectorSize, 2);
        std::memset(pvd + 446, ' ', 128);
        std::memcpy(pvd + 446, "PREPARED", 8);
        unsigned char* end = sector(start + 17);
        end[0] = 255;
        std::memcpy(end + 1, "CD001", 5);
        end[6] = 1;
        unsigned char* root = sector(start + 18);
        rootUsed = record(root, std::string(1, '\0'), static_cast<uint32_t>(start + 18), sectorSize,
                          2, rootSystemUse);
        rootUsed += record(root + rootUsed, std::string(1, '\1'), 0, sectorSize, 2);
        rootSector = start + 18;
    }
    // Adds a record to the root directory of the last session made.
    void add(const std::string& name, uint32_t extent, uint32_t size, unsigned char flags = 0,
             const std::string& systemUse = "") {
        rootUsed += record(sector(rootSector) + rootUsed, name, extent, size, flags, systemUse);
    }

    std::vector<unsigned char> bytes;
    long readable = 1L << 30;
    long rootSector = 0;
    int rootUsed = 0;
};

// The tree of the session at start, with the error text of a failure.
struct OpenedTree {
    disc::Descriptors descriptors;
    disc::Tree tree;
    std::string error;
    bool open(const MemoryDisc& disc, long start) {
        return disc::readDescriptors(disc, start, descriptors, error) &&
               tree.open(disc, descriptors, error);
    }
};

TEST(DiscReader, TheDescriptorsAndTheLastSessionOfADisc) {
    MemoryDisc disc(400);
    disc.session(0, 40);
    disc.session(140, 60);  // after a gap, as a second session on a CD lies
    disc::Descriptors descriptors;
    std::string error;
    ASSERT_TRUE(disc::readDescriptors(disc, 140, descriptors, error)) << error;
    EXPECT_EQ(descriptors.preparer, "PREPARED");
    EXPECT_EQ(descriptors.rootExtent, 158);
    EXPECT_EQ(disc::findLastSession(disc), 140);

    EXPECT_FALSE(disc::readDescriptors(disc, 20, descriptors, error));
    EXPECT_EQ(error, "no ISO 9660 primary volume descriptor at sector 36");
    disc.readable = 10;
    EXPECT_FALSE(disc::readDescriptors(disc, 0, descriptors, error));
    EXPECT_EQ(error, "cannot read sector 16: unreadable");
}

TEST(DiscReader, PlainNamesMatchTheLocalNamesAnImageBuilderTurnsThemInto) {
    MemoryDisc disc(40);
    disc.session(0, 40);
    OpenedTree opened;
    ASSERT_TRUE(opened.open(disc, 0)) << opened.error;
    ASSERT_EQ(opened.tree.kind(), disc::Tree::plain);
    struct Case {
        const char* onDisc;
        const char* local;
        bool same;
    } cases[] = {
        {"READ_ME.TXT;1", "Read Me.txt", true},
        {"ARCHIVE_TAR.GZ;1", "archive.tar.gz", true},  // only the last dot stays
        {"NOEXT.;1", "noext", true},                   // the dot of an empty extension
        {"README.TXT;1", "readme.txt.", false},
        {"README.TXT;1", "readme.tx", false},
        {"_.TXT;1", "\xe4.txt", true},  // a letter outside ASCII is no d-character
    };
    for (const Case& c : cases) {
        disc::Entry entry;
        entry.name = c.onDisc;
        entry.name = entry.name.substr(0, entry.name.rfind(';'));
        EXPECT_EQ(opened.tree.matches(entry, c.local), c.same) << c.onDisc << " / " << c.local;
    }
}

TEST(DiscReader, RecordsThatLieAreRefusedOrBoundedNeverFollowed) {
    MemoryDisc disc(40);
    disc.session(0, 40);
    disc.add("GOOD.TXT;1", 30, 100);
    disc.add("PART.BIN;1", 31, 2048, 0x80);  // a file of two extents
    disc.add("PART.BIN;1", 33, 10);
    OpenedTree opened;
    ASSERT_TRUE(opened.open(disc, 0)) << opened.error;
    std::vector<disc::Entry> entries;
    ASSERT_TRUE(opened.tree.list(opened.tree.root(), entries, opened.error)) << opened.error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].size, 2058);
    ASSERT_EQ(entries[1].extents.size(), 2u);
    EXPECT_EQ(entries[1].extents[1].first, 33);

    // A name longer than its record.
    unsigned char* broken = disc.sector(disc.rootSector) + disc.rootUsed;
    disc.add("X", 30, 1);
    broken[32] = 200;
    entries.clear();
    EXPECT_FALSE(opened.tree.list(opened.tree.root(), entries, opened.error));
    EXPECT_EQ(opened.error, "a directory record is broken");

    // A directory that claims more than any session holds.
    disc::Entry huge = opened.tree.root();
    huge.size = 1LL << 40;
    EXPECT_FALSE(opened.tree.list(huge, entries, opened.error));
    EXPECT_EQ(opened.error, "a directory is too large");
}

TEST(DiscReader, ARockRidgeContinuationThatPointsAtItselfEnds) {
    MemoryDisc disc(40);
    std::string sp("SP\x07\x01\xBE\xEF\x00", 7);
    disc.session(0, 40, sp);
    // "NM" gives the name, "CE" continues in sector 25 at offset 0, where another "CE" leads
    // back to the same place again and again.
    std::string ce("CE\x1C\x01", 4);
    ce.resize(28, '\0');
    put32(reinterpret_cast<unsigned char*>(&ce[4]), 25);
    put32(reinterpret_cast<unsigned char*>(&ce[20]), 28);
    std::string nm("NM\x09\x01\x00long", 9);
    disc.add("LONG.;1", 30, 5, 0, nm + ce);
    std::memcpy(disc.sector(25), ce.data(), ce.size());
    OpenedTree opened;
    ASSERT_TRUE(opened.open(disc, 0)) << opened.error;
    ASSERT_EQ(opened.tree.kind(), disc::Tree::rockRidge);
    std::vector<disc::Entry> entries;
    ASSERT_TRUE(opened.tree.list(opened.tree.root(), entries, opened.error)) << opened.error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "long");
}

// An image file of the test's own, and the disc it was written to.
class ImageComparison : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-disc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        image = dir + "/session.iso";
    }
    void TearDown() override {
        unlink(image.c_str());
        rmdir(dir.c_str());
    }
    // Writes the first `sectors` sectors of written as the image and compares it with disc;
    // the output lines.
    std::string compare(const MemoryDisc& written, const MemoryDisc& disc, long sectors,
                        int& outcome) {
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(written.bytes.data()), sectors * sectorSize);
        disc::Reporter reporter;
        ::testing::internal::CaptureStdout();
        outcome = disc::compareImage(disc, image.c_str(), reporter);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string dir, image;
};

TEST_F(ImageComparison, ARunOfDifferingSectorsIsOneDifferenceAndAZeroRunOutIsNone) {
    MemoryDisc written(300);
    written.session(0, 300);
    for (long s = 100; s < 120; s++) std::memset(written.sector(s), 0x5A, sectorSize);
    MemoryDisc disc = written;
    std::memset(disc.sector(104), 0, 3 * sectorSize);  // sectors 104 to 106 differ
    disc.readable = 250;                               // the padding at the end is unreadable
    int outcome = -1;
    std::string out = compare(written, disc, 300, outcome);
    EXPECT_EQ(outcome, disc::outcomeDifferent) << out;
    EXPECT_NE(out.find("error: sectors 104 to 106 differ\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 difference found"), std::string::npos) << out;

    // Unreadable data (not padding) is a difference.
    std::memset(written.sector(260), 0x11, sectorSize);
    disc.bytes = written.bytes;
    out = compare(written, disc, 300, outcome);
    EXPECT_EQ(outcome, disc::outcomeDifferent) << out;
    EXPECT_NE(out.find("error: sector 260 differs\n"), std::string::npos) << out;
}

TEST_F(ImageComparison, AnImageWrittenAtALaterSectorIsComparedThere) {
    // An image made for sector 100 (its root names sector 118) written to a disc there.
    MemoryDisc disc(300);
    disc.session(100, 100);
    MemoryDisc made(100);
    std::memcpy(made.sector(0), disc.sector(100), 100 * sectorSize);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(made.bytes.data()), 100 * sectorSize);
    disc::Reporter reporter;
    ::testing::internal::CaptureStdout();
    int outcome = disc::compareImage(disc, image.c_str(), reporter);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome, disc::outcomeEqual) << out;
    EXPECT_NE(out.find("image of 100 sectors written at sector 100"), std::string::npos) << out;
}

TEST(SectorFile, ReadsWholeSectorsAndTellsTheEndOfTheMedium) {
    char name[] = "/tmp/riz-sectors-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    std::string bytes(2 * sectorSize + 100, 'x');
    bytes[sectorSize] = 'y';
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    disc::SectorFile file(fd);
    unsigned char buffer[2 * sectorSize];
    std::string error;
    ASSERT_TRUE(file.read(1, 1, buffer, error)) << error;
    EXPECT_EQ(buffer[0], 'y');
    EXPECT_FALSE(file.read(2, 1, buffer, error));  // only part of sector 2 is there
    EXPECT_EQ(error, "beyond the end of the medium");
}

}  // namespace
