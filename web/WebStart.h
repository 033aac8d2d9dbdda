// Arguments for the web-start client by POST: a form posted to a ".jnlp" URI becomes the one
// pending start argument of the posting client, and the web-start file is served at once with
// it. Untrusted input: the form body (decoded; the templates escape it before it goes into the
// file). Failures: a file that cannot be served is answered 404.
#pragma once

class HTTPRequest;
class HTTPServer;
class PrintWriter;

class WebStart {
public:
    static void handlePost(HTTPServer& server, HTTPRequest& request, PrintWriter& writer);
};
