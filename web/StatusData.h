// The machine-readable routes beside the status page: "/status.json" (the live status as JSON,
// open to whoever may see the status page) and "/metrics" (Prometheus text; off with the setting
// `metrics`, and limited to the peers the setting `metricsNetworks` lists when it is not
// empty). Untrusted input: the request's URI (only compared) and the peer address (only
// matched). Failures: a missing setting throws the configuration's Exception to the caller,
// which answers 404 as for any page.
#pragma once

#include <string>

class HTTPRequest;
class HTTPServer;
class PrintWriter;

namespace StatusData {
// Whether uri (a query after "?" ignored) names one of these routes.
bool isDataRoute(const std::string& uri);
// Answers such a request (GET or HEAD); true when it was answered.
bool answer(HTTPServer& server, HTTPRequest& request, PrintWriter& writer);
// Whether peer (a dotted IPv4 address, or any other address text) lies in one of the
// blank-separated networks ("10.0.0.0/8", "192.168.1.7", "::1"); an empty list allows all.
bool peerAllowed(const std::string& peer, const std::string& networks);
}  // namespace StatusData
