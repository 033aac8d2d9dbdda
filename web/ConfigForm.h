// The configuration form of the web interface: a POST to a URI below "/config/". Submits are
// handled one at a time under the process-wide editor lock, held from the reading of the form
// until its answer page has been sent. A successful submit asks for a reload, which runs at once
// when no command connection is open and otherwise when the last one has ended. Untrusted input:
// the form body (decoded, then checked by ConfigEditor against the editor password). Failures:
// a rejected submit shows the page again with the notes ConfigEditor set; a page that cannot
// be served after the submit is answered 501.
#pragma once

#include <mutex>

class Config;
class HTTPRequest;
class HTTPServer;
class PrintWriter;

class ConfigForm {
public:
    // Reads, applies and answers one configuration form on server's connection, to the
    // configuration of server's context.
    static void handle(HTTPServer& server, HTTPRequest& request, PrintWriter& writer);

    // The configuration editor lock (process-wide).
    static std::mutex& editorLock();

    // Every item's editor value becomes its file value again and its note is emptied, so the
    // next page shows the file's values (and no typed password stays behind).
    static void resetEditorValues(Config& config);
};
