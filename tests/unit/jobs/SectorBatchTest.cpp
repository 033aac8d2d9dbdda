// The in-place layout of image sectors for "createImage": each sector's "701 sector N" line
// right before its bytes, sectors that arrive in pieces of any size, the part of a sector
// carried into the next batch, and numbers that grow a digit between batches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/SectorBatch.h"

namespace {

constexpr int sectorSize = SectorBatch::sectorSize;

// Sector n of the test image: its number in every byte's neighbourhood, so a misplaced or
// repeated piece shows.
std::string sectorBytes(long long n) {
    std::string bytes(sectorSize, '\0');
    for (int i = 0; i < sectorSize; i++) bytes[i] = static_cast<char>((n * 31 + i) & 0xFF);
    return bytes;
}

std::string expectedStream(long long from, long long to) {
    std::string out;
    for (long long n = from; n <= to; n++)
        out += "701 sector " + std::to_string(n) + "\n" + sectorBytes(n);
    return out;
}

// Feeds `sectors` sectors through a pipe in pieces of `piece` bytes, reading all that waits
// after each piece, and returns the stream the batches lay out, run by run.
std::string streamThrough(int capacity, int sectors, size_t piece) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string image;
    for (int n = 1; n <= sectors; n++) image += sectorBytes(n);
    SectorBatch batch(capacity);
    std::string out;
    for (size_t at = 0; at < image.size(); at += piece) {
        size_t n = std::min(piece, image.size() - at);
        EXPECT_EQ(::write(fds[1], image.data() + at, n), static_cast<ssize_t>(n));
        while (batch.readFrom(fds[0]) > 0) {
            if (batch.complete() > 0)
                out.append(batch.spanStart(0), batch.spanLength(0, batch.complete()));
            batch.next();
        }
    }
    EXPECT_EQ(batch.partial(), 0u);
    close(fds[0]);
    close(fds[1]);
    return out;
}

TEST(SectorBatchTest, StreamIsLinesAndSectorsWhateverTheReadSizes) {
    struct Case {
        int capacity;
        int sectors;
        size_t piece;
    };
    const std::vector<Case> cases = {
        {4, 9, sectorSize},          // whole sectors, batches filled exactly
        {4, 9, 1000},                // sectors split across reads
        {3, 7, 3 * sectorSize + 5},  // more than a batch waiting: a full batch, then the rest
        {256, 20, 65536},            // the size the daemon uses, a short image
        {256, 300, 65536},           // the daemon's size, past the end of a full batch
        {2, 12, 777},                // numbers grow from one digit to two between batches
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", piece " +
                     std::to_string(c.piece));
        std::string out = streamThrough(c.capacity, c.sectors, c.piece);
        ASSERT_EQ(out.size(), expectedStream(1, c.sectors).size());
        EXPECT_TRUE(out == expectedStream(1, c.sectors));
    }
}

TEST(SectorBatchTest, RunsInsideABatchAndNumbers) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string image =
        sectorBytes(1) + sectorBytes(2) + sectorBytes(3) + sectorBytes(4).substr(0, 100);
    ASSERT_EQ(::write(fds[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    SectorBatch batch(8);
    ASSERT_EQ(batch.readFrom(fds[0]), static_cast<ssize_t>(image.size()));
    EXPECT_EQ(batch.complete(), 3);
    EXPECT_EQ(batch.partial(), 100u);
    EXPECT_EQ(batch.number(2), 3);
    EXPECT_EQ(std::string(batch.sector(1), sectorSize), sectorBytes(2));
    // A run that leaves out the first sector (as a placeholder's are) starts at the second line.
    EXPECT_EQ(std::string(batch.spanStart(1), batch.spanLength(1, 3)), expectedStream(2, 3));
    batch.next();
    EXPECT_EQ(batch.complete(), 0);
    EXPECT_EQ(batch.number(0), 4);
    std::string rest = sectorBytes(4).substr(100);
    ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(batch.readFrom(fds[0]), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(std::string(batch.spanStart(0), batch.spanLength(0, 1)), expectedStream(4, 4));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
