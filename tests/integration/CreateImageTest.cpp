// End to end: "createImage" streams the session's ISO image to the client as "701 sector N"
// lines each followed by the sector's 2048 bytes. The received sectors are compared with the
// image the real genisoimage makes from the same session with the same arguments; the sectors of
// a "putDummy" placeholder are announced by one 702 line and left out. Also the transfer limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/support/StandInTools.h"

using riz_test::DaemonTest;
using riz_test::pattern;

namespace {

// A command client that can also read the raw bytes that follow a line.
class RawClient {
public:
    explicit RawClient(int port) { fd = riz_test::connectLoopback(port); }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool readLine(std::string& line) {
        for (;;) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            if (!fill()) return false;
        }
    }
    bool readBytes(size_t count, std::string& bytes) {
        while (buffer.size() < count) {
            if (!fill()) return false;
        }
        bytes = buffer.substr(0, count);
        buffer.erase(0, count);
        return true;
    }
    // Lines up to the final reply.
    std::vector<std::string> command(const std::string& text) {
        std::vector<std::string> lines;
        if (!send(text + "\n")) return lines;
        std::string line;
        while (readLine(line)) {
            lines.push_back(line);
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
        }
        return lines;
    }
    bool ok() const { return fd >= 0; }

private:
    bool fill() {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd;
    std::string buffer;
};

// What createImage sent: the sectors by number, the 702 lines and the final reply.
struct Stream {
    std::map<long long, std::string> sectors;
    std::vector<std::string> notices;  // 702 lines
    std::vector<std::string> lines;    // every other line
    std::string final;
};

Stream readImage(RawClient& client) {
    Stream stream;
    std::string line;
    while (client.readLine(line)) {
        if (line.rfind("701 sector ", 0) == 0) {
            std::string data;
            if (!client.readBytes(2048, data)) break;
            stream.sectors[std::stoll(line.substr(11))] = data;
        } else if (line.rfind("702 ", 0) == 0) {
            stream.notices.push_back(line);
        } else if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
            stream.final = line;
            break;
        } else {
            stream.lines.push_back(line);
        }
    }
    return stream;
}

}  // namespace

class CreateImageTest : public DaemonTest {
protected:
    void SetUp() override { harness.writeAccount("anna", "secret"); }

    std::unique_ptr<RawClient> session() {
        auto client = std::make_unique<RawClient>(harness.port);
        if (!client->ok() || !client->send("TUKP\n")) return nullptr;
        std::string line;
        while (client->readLine(line) && line.rfind("OK", 0) != 0) {
        }
        if (line != "OK connected") return nullptr;
        for (const char* command : {"setProtocol 4", "login anna secret", "newSession img"}) {
            std::vector<std::string> reply = client->command(command);
            if (reply.empty() || reply.back().rfind("OK", 0) != 0) return nullptr;
        }
        return client;
    }
    static std::string putFile(RawClient& client, const std::string& name,
                               const std::string& bytes) {
        client.send("putFile " + name + " " + std::to_string(bytes.size()) + " 644 1200000000\n" +
                    bytes);
        std::string line;
        while (client.readLine(line)) {
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
        }
        return "no reply";
    }

    // The arguments the daemon gave its last mkisofs, from the log.
    std::vector<std::string> loggedMkisofsArguments() {
        std::vector<std::string> arguments;
        bool inList = false;
        for (const std::string& line : harness.logLines()) {
            size_t quote = line.find('"');
            if (line.find("Process: \"") != std::string::npos) {
                inList = line.find("mkisofs") != std::string::npos;
                if (inList) arguments.clear();
                continue;
            }
            if (!inList || quote == std::string::npos) continue;
            if (line.find(": \"") == std::string::npos) {
                inList = false;
                continue;
            }
            arguments.push_back(line.substr(quote + 1, line.rfind('"') - quote - 1));
        }
        return arguments;
    }
};

TEST_F(CreateImageTest, StreamMatchesTheImageBuilderLeavingOutThePlaceholder) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    std::string before = pattern(10000, 1);
    std::string after = pattern(7000, 2);
    ASSERT_EQ(putFile(*client, "a-before.bin", before), "OK file stored");
    std::vector<std::string> reply =
        client->command("putDummy m-placeholder.bin 5000 644 1200000000 local/big.bin");
    ASSERT_EQ(reply.back(), "OK dummy created");
    ASSERT_EQ(putFile(*client, "z-after.bin", after), "OK file stored");
    // Without Rock Ridge: its access times would change between the two runs.
    ASSERT_EQ(client->command("setVolumeID IMAGE").back(), "OK ");

    ASSERT_TRUE(client->send("createImage\n"));
    Stream stream = readImage(*client);
    ASSERT_EQ(stream.final, "OK cdrecord success") << harness.readLog();
    ASSERT_EQ(stream.notices.size(), 1u);
    EXPECT_EQ(stream.notices[0], "702 5000 local/big.bin");
    for (const char* hint : {"HINT writer reserved", "HINT CD detected", "HINT making image"}) {
        EXPECT_TRUE(riz_test::anyLineContains(stream.lines, hint)) << hint;
    }

    // The same image made by the real builder from the same session.
    std::vector<std::string> arguments = loggedMkisofsArguments();
    ASSERT_FALSE(arguments.empty()) << harness.readLog();
    std::string image = harness.root + "/reference.iso";
    arguments.insert(arguments.begin(), {"-o", image});
    std::string trackDir = harness.spoolDir + "/anna-img/track001";
    std::string script = "cd '" + trackDir + "' && exec /usr/bin/genisoimage \"$@\"";
    std::vector<std::string> shell = {"-c", script, "sh"};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    riz_test::ProgramResult made = harness.runProgram("/bin/sh", shell);
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    std::string reference = riz_test::slurp(image);
    ASSERT_EQ(reference.size() % 2048, 0u);
    long long total = static_cast<long long>(reference.size() / 2048);

    // The placeholder's three sectors are the only ones missing.
    EXPECT_EQ(static_cast<long long>(stream.sectors.size()), total - 3);
    long long marker = -1;
    for (long long n = 1; n <= total; n++) {
        std::string expected = reference.substr(static_cast<size_t>(n - 1) * 2048, 2048);
        if (expected.compare(0, 7, "///... ") == 0) marker = n;
    }
    ASSERT_GT(marker, 0);
    for (long long n = marker; n < marker + 3; n++) EXPECT_EQ(stream.sectors.count(n), 0u) << n;
    int compared = 0;
    for (const auto& sector : stream.sectors) {
        // The volume descriptors carry the time the image was made.
        if (sector.first >= 17 && sector.first <= 20) continue;
        ASSERT_LE(sector.first, total);
        EXPECT_EQ(sector.second,
                  reference.substr(static_cast<size_t>(sector.first - 1) * 2048, 2048))
            << "sector " << sector.first;
        compared++;
    }
    EXPECT_GT(compared, 10);
    // The files' contents went over the wire.
    std::string all;
    for (const auto& sector : stream.sectors) all += sector.second;
    EXPECT_NE(all.find(before.substr(0, 2048)), std::string::npos);
    EXPECT_NE(all.find(after.substr(0, 2048)), std::string::npos);
}

TEST_F(CreateImageTest, TransferLimitStopsTheStream) {
    harness.addConfigLine("transferLimitMB = 1");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "big.bin", pattern(3 * 1024 * 1024, 3)), "OK file stored");
    ASSERT_TRUE(client->send("createImage\n"));
    Stream stream = readImage(*client);
    EXPECT_EQ(stream.final,
              "ERR The transfer of image files is currently limited by the owner of the server to "
              "1 MB!");
    EXPECT_EQ(stream.sectors.size(), 512u);
    // The connection goes on.
    EXPECT_EQ(client->command("noop").back(), "OK ");
}

// A boot image at the top of the session: the image gets its El Torito boot record (the
// volume descriptor after the primary one) and the boot catalogue beside the image.
TEST_F(CreateImageTest, BootImageAtTheTopMakesABootableImage) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    auto client = session();
    ASSERT_TRUE(client);
    ASSERT_EQ(putFile(*client, "b.img", pattern(2048, 4)), "OK file stored");
    ASSERT_EQ(client->command("setBootImage b.img").back(), "OK ");
    ASSERT_TRUE(client->send("createImage\n"));
    Stream stream = readImage(*client);
    ASSERT_EQ(stream.final, "OK cdrecord success") << harness.readLog();
    // Sectors are numbered from 1: the descriptor at image sector 17 is sector 18.
    ASSERT_EQ(stream.sectors.count(18), 1u);
    const std::string& record = stream.sectors[18];
    EXPECT_EQ(record.substr(0, 6), std::string("\0CD001", 6));
    EXPECT_EQ(record.substr(7, 23), "EL TORITO SPECIFICATION");
    std::string all;
    for (const auto& sector : stream.sectors) all += sector.second;
    EXPECT_NE(all.find("BOOT.CAT"), std::string::npos);
}
