// Serves "/status.json" and "/metrics". Untrusted input: the URI and the peer address, only
// compared; the settings' network list is the administrator's.
#include "web/StatusData.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>

#include "foundation/ServerCounters.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/MetricsText.h"
#include "web/StatusJson.h"
#include "web/StatusSnapshot.h"

namespace StatusData {

namespace {

// This count goes to gather for "/status.json"; "/metrics" passes 0 instead.
constexpr int recentJobsShown = 20;

std::string pathOf(const std::string& uri) {
    // Without a "?" find gives npos, and substr then keeps the whole URI. "/metrics?x=1" becomes
    // "/metrics".
    return uri.substr(0, uri.find('?'));
}

bool ipv4(const std::string& text, uint32_t& address) {
    in_addr parsed;
    // inet_pton gives 1 for a full dotted address and 0 for other text, and then address keeps its
    // old value.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

// "a.b.c.d/n" or "a.b.c.d" against an IPv4 peer; any other entry must equal the peer's text.
bool inNetwork(const std::string& peer, const std::string& network) {
    std::string base = network.substr(0, network.find('/'));
    uint32_t peerAddress = 0;
    uint32_t baseAddress = 0;
    if (!ipv4(base, baseAddress)) return network == peer;
    std::string shown = peer.compare(0, 7, "::ffff:") == 0 ? peer.substr(7) : peer;
    if (!ipv4(shown, peerAddress)) return false;
    // An entry without "/n" keeps all 32 bits and so matches a single address.
    int bits = 32;
    if (network.size() > base.size()) {
        char* end = nullptr;
        long n = std::strtol(network.c_str() + base.size() + 1, &end, 10);
        if (*end != '\0' || n < 0 || n > 32) return false;
        bits = static_cast<int>(n);
    }
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (peerAddress & mask) == (baseAddress & mask);
}

void send(HTTPServer& server, HTTPRequest& request, PrintWriter& writer, const std::string& body,
          const char* type) {
    HTTPResponse response;
    response.setBody(std::string(body), type);
    server.answer(request, response, writer);
}

}  // namespace

bool isDataRoute(const std::string& uri) {
    std::string path = pathOf(uri);
    return path == "/status.json" || path == "/metrics";
}

bool peerAllowed(const std::string& peer, const std::string& networks) {
    std::istringstream words(networks);
    std::string network;
    // Records that the list held at least one word. A list of blanks counts as empty and admits
    // everyone, while a list whose entries all fail to match refuses the peer.
    bool any = false;
    while (words >> network) {
        any = true;
        if (inNetwork(peer, network)) return true;
    }
    return !any;
}

bool answer(HTTPServer& server, HTTPRequest& request, PrintWriter& writer) {
    std::string path = pathOf(request.uri.cStr());
    if (path == "/status.json") {
        std::string body = StatusJson::render(
            StatusSnapshots::gather(PageContext(server.context()), recentJobsShown));
        send(server, request, writer, body, "application/json");
        return true;
    }
    // False tells the caller that nothing was written and the request is still to be answered.
    if (path != "/metrics") return false;
    // One PageContext serves both the access check and gather, so both use the same settings. The
    // reference below points into it and is valid while page lives.
    PageContext page(server.context());
    const ConfigSnapshotPtr& settings = page.settings;
    bool allowed =
        settings->flag("metrics") &&
        peerAllowed(server.peerAddress().cStr(), settings->text("metricsNetworks").c_str());
    // A switched-off route and a refused peer get the same not-found answer. The result is still
    // true, because the request has been answered.
    if (!allowed) {
        server.answerNotFound(request, writer);
        return true;
    }
    std::string body = MetricsText::render(StatusSnapshots::gather(page, 0), theCounters());
    send(server, request, writer, body, MetricsText::contentType);
    return true;
}

}  // namespace StatusData
