// `tukp status`: the server's live status in a terminal, one line per writer with a progress
// bar, the jobs waiting for it below, and the connections and spool store on top; `--json`
// prints the server's status document itself; `--watch` redraws every 2 seconds until Ctrl-C.
// Reads untrusted bytes from the network (an HTTP answer and a JSON document): the answer is
// limited in size and time, and control characters in texts are not passed to the terminal.
// Fails with ConnectionError (the server cannot be asked) or JsonError (a malformed answer).
#pragma once

#include <string>

#include "client/Connection.h"
#include "client/JsonReader.h"

namespace tukp {

// The body of GET path on the server's port over plain HTTP (the web side has no TLS).
std::string fetchPage(const ConnectionOptions& options, const std::string& path);
// The terminal view of a status document; width is the terminal's width in columns.
std::string renderStatus(const JsonValue& status, int width);
// Prints the status once, or every 2 seconds with watch, until interrupted() says stop.
int showStatus(const ConnectionOptions& options, bool json, bool watch, bool (*interrupted)());

}  // namespace tukp
