// The pieces that decide whether a local client may have a file of this host linked: the
// socket table lookup of the connection's owner and the read rights of that user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jobs/ConnectionOwner.h"
#include "jobs/UserFileAccess.h"

namespace {

struct sockaddr_in ipv4(const char* address, int port) {
    struct sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

// Two lines of a socket table as the kernel prints them (the header and a listening socket
// first).
const char* sampleTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:306B 00000000:0000 0A 00000000:00000000 00:00000000 00000000   104        0 "
    "1234 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:306B 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "5678 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:306B 0100007F:D431 01 00000000:00000000 00:00000000 00000000   104        0 "
    "5679 1 0000000000000000 20 4 30 10 -1\n";

}  // namespace

TEST(ConnectionOwnerTest, TableAddressIsTheKernelsHexForm) {
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08X:1F90", loopback);
    EXPECT_EQ(socketTableAddress(ipv4("127.0.0.1", 8080)), expected);
}

TEST(ConnectionOwnerTest, FindsTheEntryByBothAddresses) {
    struct Case {
        const char* local;
        const char* remote;
        bool found;
        uid_t owner;
    } cases[] = {
        {"0100007F:D431", "0100007F:306B", true, 1000},  // the client's socket
        {"0100007F:306B", "0100007F:D431", true, 104},   // the server's end, other way round
        {"0100007F:D431", "0100007F:306C", false, 0},    // another server port
        {"0100007F:D432", "0100007F:306B", false, 0},    // another client port
        {"00000000:306B", "0100007F:D431", false, 0},
    };
    for (const Case& c : cases) {
        uid_t owner = 0;
        EXPECT_EQ(findSocketOwner(sampleTable, c.local, c.remote, owner), c.found) << c.local;
        if (c.found) {
            EXPECT_EQ(owner, c.owner) << c.local;
        }
    }
    uid_t owner;
    EXPECT_FALSE(findSocketOwner("   1: 0100007F:D431 0100007F:306B 01 0:0 0:0 0 x 0 5\n",
                                 "0100007F:D431", "0100007F:306B", owner));
    EXPECT_FALSE(findSocketOwner("   1: 0100007F:D431 0100007F:306B\n", "0100007F:D431",
                                 "0100007F:306B", owner));
}

// A real loopback connection: the owner of the connecting socket is this process's user.
TEST(ConnectionOwnerTest, OwnerOfALoopbackConnectionIsTheConnectingUser) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = ipv4("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    uid_t owner = 12345;
    EXPECT_TRUE(findConnectionOwner(accepted, owner));
    EXPECT_EQ(owner, geteuid());
    EXPECT_FALSE(findConnectionOwner(listener, owner));  // not connected
    close(accepted);
    close(client);
    close(listener);
}

// The server listens on one dual-stack socket: an IPv4 client arrives with a mapped address and
// is looked up in the IPv4 table, an IPv6 client in the IPv6 table.
TEST(ConnectionOwnerTest, OwnerIsFoundThroughADualStackListener) {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) GTEST_SKIP() << "no IPv6 on this machine";
    int off = 0;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 any {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    socklen_t size = sizeof any;
    getsockname(listener, reinterpret_cast<sockaddr*>(&any), &size);
    int port = ntohs(any.sin6_port);

    struct sockaddr_in v4 = ipv4("127.0.0.1", port);
    struct sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    struct Case {
        const char* name;
        int family;
        const sockaddr* address;
        socklen_t size;
    } cases[] = {{"IPv4 client", AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4},
                 {"IPv6 client", AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6}};
    for (const Case& c : cases) {
        int client = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, c.address, c.size) != 0) {
            close(client);
            // A machine without an IPv6 loopback has no IPv6 client to look for.
            EXPECT_EQ(c.family, AF_INET6) << c.name << ": no loopback connection";
            continue;
        }
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0) << c.name;
        uid_t owner = 12345;
        EXPECT_TRUE(findConnectionOwner(accepted, owner)) << c.name;
        EXPECT_EQ(owner, geteuid()) << c.name;
        close(accepted);
        close(client);
    }
    close(listener);
}

TEST(UserFileAccessTest, TheBitsThatApplyToTheUserDecide) {
    const uid_t owner = 500, stranger = 600;
    const gid_t group = 50;
    struct Case {
        uid_t uid;
        gid_t userGroup;
        mode_t mode;
        bool readable;
    } cases[] = {
        {owner, 99, 0400, true},       {owner, 99, 0044, false},  // owner bits only, not others'
        {stranger, group, 0040, true}, {stranger, group, 0404, false},
        {stranger, 99, 0004, true},    {stranger, 99, 0440, false},
        {0, 99, 0000, true},  // the super-user reads everything
    };
    for (const Case& c : cases) {
        struct stat file {};
        file.st_mode = S_IFREG | c.mode;
        file.st_uid = owner;
        file.st_gid = group;
        UserIdentity user{c.uid, {c.userGroup, 7}};
        EXPECT_EQ(modeGrants(file, user, 4), c.readable) << c.uid << " " << std::oct << c.mode;
    }
}

TEST(UserFileAccessTest, EveryDirectoryAboveMustBeSearchable) {
    std::string base = std::filesystem::temp_directory_path() / "riz-access-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    std::string inner = base + "/inner", path = inner + "/file";
    std::filesystem::create_directory(inner);
    std::ofstream(path) << "x";
    chmod(base.c_str(), 0755);
    chmod(path.c_str(), 0644);
    // Neither the files' owner nor the super-user, in none of their groups.
    UserIdentity other{getuid() + 12345, {getgid() + 12345}};
    struct stat file;
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    chmod(inner.c_str(), 0755);
    EXPECT_TRUE(userMayRead(other, path.c_str(), file));
    chmod(inner.c_str(), 0750);  // the group may search, others not
    EXPECT_FALSE(userMayRead(other, path.c_str(), file));
    struct stat dir;
    ASSERT_EQ(stat(inner.c_str(), &dir), 0);
    EXPECT_FALSE(userMayRead(other, inner.c_str(), dir));  // a directory is never linked
    std::filesystem::remove_all(base);
}

TEST(UserFileAccessTest, IdentityCarriesTheUsersGroups) {
    UserIdentity root = identityOf(0);
    EXPECT_EQ(root.uid, 0u);
    EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
    EXPECT_TRUE(identityOf(4000000000u).groups.empty());  // no such user
}
