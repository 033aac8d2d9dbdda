// One end of a TCP connection or a listening socket, IPv4 or IPv6. An IPv4 client of a
// dual-stack socket appears to it as an IPv4-mapped IPv6 address (::ffff:a.b.c.d); such an
// address is handed out as the IPv4 address it stands for, so logs, limits per peer and the
// local-connection check see one form for every IPv4 client. Untrusted input: none (the
// addresses come from the kernel); failures are reported as false.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

class SocketAddress {
public:
    // The local end (getsockname) or the peer (getpeername) of a descriptor. False when the
    // call failed or the address is neither IPv4 nor IPv6.
    bool readLocal(int descriptor);
    bool readPeer(int descriptor);
    // The address accept (or recvfrom) handed out, of the given size.
    bool assign(const struct sockaddr* address, socklen_t size);
    // Parses a numeric IPv4 or IPv6 address (no name lookup) with a port.
    bool parse(const std::string& text, int port);

    bool isIPv4() const { return family == AF_INET; }
    bool isIPv6() const { return family == AF_INET6; }
    const struct sockaddr_in& ipv4() const { return v4; }
    const struct sockaddr_in6& ipv6() const { return v6; }
    // The address as the system takes it (bind, connect) and its size.
    const struct sockaddr* data() const;
    socklen_t size() const;
    // Numeric text: dotted IPv4, or the IPv6 form without brackets.
    std::string text() const;
    // For a URL: the IPv6 form in brackets.
    std::string urlHost() const;
    int port() const;

private:
    bool take(const struct sockaddr_storage& address, socklen_t size);

    int family = 0;
    struct sockaddr_in v4 {};
    struct sockaddr_in6 v6 {};
};
