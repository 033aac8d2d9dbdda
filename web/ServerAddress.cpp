// The local address of a connection in the form of a link's host part. Untrusted input: none.
// Failures: "localhost" when the address cannot be found or written.
#include "web/ServerAddress.h"

#include <string>

#include "net/SocketAddress.h"

String serverAddressOf(int descriptor) {
    SocketAddress address;
    if (!address.readLocal(descriptor)) return String("localhost");
    std::string host = address.urlHost();
    return String(host.empty() ? "localhost" : host.c_str());
}
