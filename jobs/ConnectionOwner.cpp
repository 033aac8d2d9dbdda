// Finds the local user owning a client's TCP connection from the kernel's socket table.
// Untrusted input: none; a line of the table that does not parse is skipped.
#include "jobs/ConnectionOwner.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "config/Mounts.h"

std::string socketTableAddress(const struct sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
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
    struct sockaddr_in own, peer;
    socklen_t ownSize = sizeof own, peerSize = sizeof peer;
    if (getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&own), &ownSize) != 0 ||
        getpeername(descriptor, reinterpret_cast<struct sockaddr*>(&peer), &peerSize) != 0 ||
        own.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return false;
    }
    String path = procFile("net/tcp");
    FILE* file = std::fopen(path.cStr(), "re");
    if (file == nullptr) return false;
    // The client's socket sees the connection the other way round.
    std::string local = socketTableAddress(peer), remote = socketTableAddress(own);
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = findSocketOwner(line, local, remote, owner);
    }
    std::fclose(file);
    return found;
}
