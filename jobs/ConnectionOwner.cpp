// Finds the local user owning a client's TCP connection from the kernel's socket tables (IPv4
// and IPv6).
// Untrusted input: none; a line of the table that does not parse is skipped.
#include "jobs/ConnectionOwner.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "config/Mounts.h"
#include "net/SocketAddress.h"

std::string socketTableAddress(const struct sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

std::string socketTableAddress(const struct sockaddr_in6& address) {
    // Four 32-bit words, each printed as the host reads it from memory.
    std::string text;
    for (int word = 0; word < 4; word++) {
        uint32_t value;
        std::memcpy(&value, &address.sin6_addr.s6_addr[4 * word], sizeof value);
        char part[9];
        std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(value));
        text += part;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(ntohs(address.sin6_port)));
    return text + port;
}

namespace {

// One entry: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
bool ownerOfLine(const std::string& line, const std::string& localAddress,
                 const std::string& remoteAddress, uid_t& owner) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
        return false;
    }
    if (local != localAddress || remote != remoteAddress) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0' || value > static_cast<unsigned long>(~uid_t(0))) {
        return false;
    }
    owner = static_cast<uid_t>(value);
    return true;
}

}  // namespace

bool findSocketOwner(const std::string& table, const std::string& localAddress,
                     const std::string& remoteAddress, uid_t& owner) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        if (ownerOfLine(line, localAddress, remoteAddress, owner)) return true;
    }
    return false;
}

bool findConnectionOwner(int descriptor, uid_t& owner) {
    // A local IPv4 client of the dual-stack listening socket has an IPv4 socket: both ends are
    // taken as IPv4 then (SocketAddress unmaps them) and looked up in the IPv4 table.
    SocketAddress own, peer;
    if (!own.readLocal(descriptor) || !peer.readPeer(descriptor) || own.isIPv4() != peer.isIPv4()) {
        return false;
    }
    bool ipv4 = own.isIPv4();
    String path = procFile(ipv4 ? "net/tcp" : "net/tcp6");
    FILE* file = std::fopen(path.cStr(), "re");
    if (file == nullptr) return false;
    // The client's socket sees the connection the other way round.
    std::string local = ipv4 ? socketTableAddress(peer.ipv4()) : socketTableAddress(peer.ipv6());
    std::string remote = ipv4 ? socketTableAddress(own.ipv4()) : socketTableAddress(own.ipv6());
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = findSocketOwner(line, local, remote, owner);
    }
    std::fclose(file);
    return found;
}
