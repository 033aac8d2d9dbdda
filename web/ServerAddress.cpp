// The local address of a connection in the form of a link's host part. Untrusted input: none.
// Failures: "localhost" when the address cannot be found or written.
#include "web/ServerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

String serverAddressOf(int descriptor) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN];
    if (::getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
        return String("localhost");
    if (address.ss_family == AF_INET) {
        const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(&address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return String(text);
    } else if (address.ss_family == AF_INET6) {
        const struct sockaddr_in6* v6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr)
                return String(text);
        } else if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
            return String(("[" + std::string(text) + "]").c_str());
        }
    }
    return String("localhost");
}
