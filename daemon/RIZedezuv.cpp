// Connection thread: serves one accepted connection through the web request handler.
// Untrusted input: the connection (read by HTTPServer). Failures: an exception escaping the
// handler is logged at level 1 ("Exception: ", "Catched: ") and the connection is closed.
#include "daemon/RIZedezuv.h"

#include <exception>
#include <memory>

#include "daemon/Log.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "net/Socket.h"
#include "web/HTTPServer.h"

RIZedezuv::RIZedezuv(Socket* socket) : socket(socket) {}

RIZedezuv::~RIZedezuv() {
    delete socket;
}

void RIZedezuv::run() {
    Signals::rememberThreadNumber(getNumber());
    try {
        HTTPServer server(socket);
        server.run();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("Exception: ").append(e->text));
    } catch (const char* text) {
        theLog().print(1, temp.append("Catched: ").append(text));
    } catch (const std::exception& e) {
        // Not a thrown system error but a library one (allocation): still only this connection.
        theLog().print(1, temp.append("Exception: ").append(e.what()));
    }
    theLog().debug("threads", "terminated");
}
