// Web-start arguments by POST. Untrusted input: the body, read with a size limit and a time-out
// and decoded with the web-start rules (an escaped "&" or "+" counts like a received one).
// Failures: answered 404.
#include "web/WebStart.h"

#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/Templates.h"

void WebStart::handlePost(HTTPServer& server, HTTPRequest& request, PrintWriter& writer) {
    server.context().log().print(2, temp.append("POST jnlp ").append(request.uri));
    try {
        String body = server.readFormBody(request, true);
        Templates::storePostedStartArgument(server.peerAddress(), body);
        server.serve(request, writer, false, false);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        server.context().log().print(5, temp.append("HTTPServer::run(): ").append(e->text));
        server.answerNotFound(request, writer);
        return;
    }
    server.context().log().print(2, "POST jnlp end");
}
