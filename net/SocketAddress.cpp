// Socket addresses of both families (see SocketAddress.h).
#include "net/SocketAddress.h"

#include <arpa/inet.h>

#include <cstring>

// Shared end of assign, readLocal and readPeer. The family is cleared first and set only when the
// size covers the whole structure, so an unknown or truncated address leaves it 0 and gives false.
bool SocketAddress::take(const struct sockaddr_storage& address, socklen_t size) {
    family = 0;
    if (address.ss_family == AF_INET && size >= sizeof v4) {
        std::memcpy(&v4, &address, sizeof v4);
        family = AF_INET;
    } else if (address.ss_family == AF_INET6 && size >= sizeof v6) {
        std::memcpy(&v6, &address, sizeof v6);
        family = AF_INET6;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            std::memset(&v4, 0, sizeof v4);
            v4.sin_family = AF_INET;
            v4.sin_port = v6.sin6_port;
            std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
            family = AF_INET;
        }
    }
    return family != 0;
}

bool SocketAddress::assign(const struct sockaddr* address, socklen_t size) {
    // A null or oversized address is refused before the copy and leaves the previous value in
    // place.
    struct sockaddr_storage copy {};
    if (address == nullptr || size > sizeof copy) return false;
    std::memcpy(&copy, address, size);
    return take(copy, size);
}

bool SocketAddress::readLocal(int descriptor) {
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
        return false;
    return take(address, size);
}

bool SocketAddress::readPeer(int descriptor) {
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
        return false;
    return take(address, size);
}

bool SocketAddress::parse(const std::string& text, int port) {
    family = 0;
    // Clearing both forms keeps an earlier flow label or scope from reaching bind.
    std::memset(&v4, 0, sizeof v4);
    std::memset(&v6, 0, sizeof v6);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        family = AF_INET6;
    }
    return family != 0;
}

const struct sockaddr* SocketAddress::data() const {
    if (family == AF_INET) return reinterpret_cast<const struct sockaddr*>(&v4);
    return reinterpret_cast<const struct sockaddr*>(&v6);
}

// Must choose the same structure as data(), since bind gets the two together.
socklen_t SocketAddress::size() const {
    return family == AF_INET ? sizeof v4 : sizeof v6;
}

std::string SocketAddress::text() const {
    char buffer[INET6_ADDRSTRLEN];
    const char* done = nullptr;
    if (family == AF_INET) done = ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    if (family == AF_INET6) done = ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    // Empty without a family; Socket::rememberPeer then records nothing.
    return done ? std::string(buffer) : std::string();
}

std::string SocketAddress::urlHost() const {
    // Brackets keep the address's colons apart from the one before a port, as in [::1]:8080.
    return family == AF_INET6 ? "[" + text() + "]" : text();
}

int SocketAddress::port() const {
    return ntohs(family == AF_INET ? v4.sin_port : v6.sin6_port);
}
