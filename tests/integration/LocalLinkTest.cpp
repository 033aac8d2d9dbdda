// End to end: a client on this host names a local file for its upload ("putFileStart" with a
// local path). The file is linked into the session instead of storing the uploaded bytes only
// when the user owning the client's connection may read it; otherwise, and for every client on
// another host, the upload is stored as sent. The daemon runs as the super-user here, so it
// could read every file itself: the user of the connection is what must decide.
#include <arpa/inet.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

const uid_t nobody = 65534;

// A non-loopback IPv4 address of this host, or "" when it has none.
std::string otherLocalAddress() {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(0xC0000201);  // a documentation address: nothing is sent
    std::string found;
    struct sockaddr_in own {};
    socklen_t size = sizeof own;
    if (connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
        (ntohl(own.sin_addr.s_addr) >> 24) != 127 && own.sin_addr.s_addr != 0) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) found = text;
    }
    close(probe);
    return found;
}

}  // namespace

class LocalLinkTest : public DaemonTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to open connections as others";
        dir = harness.root + "/local";
        // The files lie where every user may look, as in a home directory.
        ASSERT_EQ(chmod(harness.root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        harness.writeFile("local/open.bin", contents);
        harness.writeFile("local/secret.bin", contents);
        ASSERT_EQ(chmod((dir + "/open.bin").c_str(), 0644), 0);
        ASSERT_EQ(chmod((dir + "/secret.bin").c_str(), 0600), 0);
        ASSERT_TRUE(harness.start()) << harness.lastError();
    }

    // A command connection whose socket belongs to user (the kernel records the file system
    // user of the thread that creates a socket as its owner).
    std::unique_ptr<Client> connectAs(uid_t user) {
        setfsuid(user);
        std::unique_ptr<Client> client = harness.openCommandConnection();
        setfsuid(0);
        return client;
    }

    // Uploads the contents under name, naming the local file; returns the final replies.
    std::vector<std::string> upload(Client& client, const std::string& name,
                                    const std::string& localName) {
        std::vector<std::string> replies;
        replies.push_back(client.command("newSession " + name).back());
        replies.push_back(
            client.command("putFileStart " + name + " " + dir + "/" + localName).back());
        client.sendRaw("putFileContinue " + std::to_string(contents.size()) + "\n" + contents);
        replies.push_back(client.readUntilFinal().back());
        replies.push_back(client.command("putFileEnd 644 1200000000").back());
        return replies;
    }

    // Whether the session's copy of name is the local file itself (a second name of it), else
    // a stored file with the uploaded contents.
    bool isLinked(const std::string& name, const std::string& localName) {
        struct stat local;
        if (stat((dir + "/" + localName).c_str(), &local) != 0) return false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(harness.spoolDir)) {
            if (entry.path().filename() != name) continue;
            struct stat copy;
            if (lstat(entry.path().c_str(), &copy) == 0 && copy.st_ino == local.st_ino &&
                copy.st_dev == local.st_dev)
                return true;
            EXPECT_EQ(riz_test::slurp(entry.path().string()), contents) << name;
            return false;
        }
        ADD_FAILURE() << name << " is not in the spool";
        return false;
    }

    std::string dir;
    // Longer than the compared first mebibyte, so a match is answered at once with "file linked".
    const std::string contents = std::string(1536 * 1024, 'x') + "the end\n";
};

TEST_F(LocalLinkTest, LinkedOnlyWhenTheConnectionsUserMayReadTheFile) {
    struct Case {
        uid_t user;
        const char* file;
        bool linked;
    } cases[] = {
        {nobody, "open.bin", true},     // readable by others
        {nobody, "secret.bin", false},  // only its owner may read it: the upload is stored
        {0, "secret.bin", true},        // its owner
    };
    int number = 0;
    for (const Case& c : cases) {
        std::string name = "upload" + std::to_string(++number) + ".bin";
        auto client = connectAs(c.user);
        ASSERT_TRUE(client) << name;
        std::vector<std::string> replies = upload(*client, name, c.file);
        EXPECT_EQ(replies[1], "OK file created") << name;
        EXPECT_EQ(replies[2], c.linked ? "OK file linked" : "OK file continued") << name;
        EXPECT_EQ(isLinked(name, c.file), c.linked) << name << " by " << c.user << " of " << c.file;
        EXPECT_EQ(client->command("noop").back(), "OK ") << name;
    }
}

TEST_F(LocalLinkTest, ClientOfAnotherAddressAlwaysStores) {
    std::string address = otherLocalAddress();
    if (address.empty()) GTEST_SKIP() << "this host has no address but loopback";
    // The server sees this client at an address other than 127.0.0.1, as one on another host.
    Client client(harness.port, address.c_str());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendLine("TUKP"));
    ASSERT_EQ(client.readUntilFinal().back(), "OK connected");
    std::vector<std::string> replies = upload(client, "remote.bin", "open.bin");
    EXPECT_EQ(replies[2], "OK file continued");
    EXPECT_FALSE(isLinked("remote.bin", "open.bin"));
}
