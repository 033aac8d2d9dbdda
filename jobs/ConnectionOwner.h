// Who is at the other end of a TCP connection that a client on this host opened: the kernel's
// socket tables ("net/tcp" and "net/tcp6" below /proc) list every socket of the host with its
// addresses and the user that created it, so the client's socket is the entry whose local address
// is the connection's peer and whose remote address is the connection's own end. Untrusted input:
// none (the table is the kernel's); a client on another host has no entry and yields no owner.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The address and port as the socket table prints them: the 32-bit address and the port in
// upper-case hexadecimal of the host's byte order, "0100007F:1F90" for 127.0.0.1:8080 on a
// little-endian machine.
std::string socketTableAddress(const struct sockaddr_in& address);
// The same for IPv6 ("net/tcp6"): the four 32-bit words of the address, then the port.
std::string socketTableAddress(const struct sockaddr_in6& address);

// Looks in a socket table text for the entry with the given local and remote addresses (in the
// form of socketTableAddress) and sets owner to its user id. False when there is no such entry
// or its line is malformed.
bool findSocketOwner(const std::string& table, const std::string& localAddress,
                     const std::string& remoteAddress, uid_t& owner);

// The user owning the client end of the connected TCP socket descriptor (IPv4, IPv6, or an
// IPv4 client of a dual-stack socket), when that end is a socket of this host. False for a
// client elsewhere, a descriptor that is no connected TCP socket, or an unreadable table.
bool findConnectionOwner(int descriptor, uid_t& owner);
