// The status service start-up and the status port thread. Untrusted input: the request head of
// every status port connection (HTTPRequest bounds and times it; the Host word holds no bytes
// of 32 or less, and the response drops control characters from the Location). Failures: one
// request's failure is logged as "Exception: " + text and the loop goes on; a port that cannot
// be bound ends the thread with a log line.
#include "web/StatusServer.h"

#include <atomic>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "net/PrintWriter.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "protocol/ServerContext.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/History.h"
#include "web/ServerAddress.h"
#include "web/StatusTables.h"

namespace {

const char* const category = "StatusServer";

void logFailure(Exception* e) {
    std::unique_ptr<Exception> guard(e);
    theLog().debug(category, "Exception: %s", e->text.cStr());
}

// Status port connections being answered at once; beyond the cap a connection is answered at
// once without its request being read (a redirect to the address it reached).
constexpr int maxStatusRequests = 16;
std::atomic<int> statusRequests(0);

// One status port connection, answered in a thread of its own, so a client that sends its
// request slowly or not at all holds up no other client.
class StatusRequest : public Thread {
public:
    StatusRequest(Socket* socket, int serverPort, int n)
        : socket(socket), serverPort(serverPort), n(n) {}
    ~StatusRequest() override { statusRequests--; }
    Socket* releaseSocket() { return socket.release(); }
    void run() override {
        try {
            StatusServer::serveConnection(*socket, serverPort, n);
            socket.reset();  // closes the connection
            theLog().debug(category, "Status-Request %d terminated", n);
        } catch (Exception* e) {
            logFailure(e);
        }
    }

private:
    std::unique_ptr<Socket> socket;
    int serverPort;
    int n;
};

// Answers without reading anything: the redirect to the address the connection reached.
void answerAtOnce(Socket& socket, int serverPort) {
    String target(temp.append("http://")
                      .append(serverAddressOf(socket.getDescriptor()))
                      .append(":")
                      .append(serverPort)
                      .append("/status.html"));
    HTTPResponse response = HTTPResponse::redirect(target.cStr());
    PrintWriter writer(socket.getDescriptor());
    response.send(writer);
}

// Hands the connection to a thread of its own, or answers it here when too many are busy.
void dispatch(Socket* accepted, int serverPort, int n) {
    std::unique_ptr<Socket> socket(accepted);
    if (statusRequests.fetch_add(1) < maxStatusRequests) {
        StatusRequest* request = new StatusRequest(socket.release(), serverPort, n);
        if (Thread::start(request)) return;
        socket.reset(request->releaseSocket());
        delete request;
    } else {
        statusRequests--;
    }
    theLog().debug(category, "Status-Request %d answered at once", n);
    answerAtOnce(*socket, serverPort);
}

}  // namespace

StatusServer::StatusServer(int port, const ServerContext& server) : port(port), server(server) {}

StatusServer::~StatusServer() = default;

String StatusServer::redirectTarget(const HTTPRequest& request, Socket& socket, int serverPort) {
    // A request without a Host line (plain HTTP/1.0) still gets a usable address.
    String host =
        request.host.length() > 0 ? request.host : serverAddressOf(socket.getDescriptor());
    return String(
        temp.append("http://").append(host).append(":").append(serverPort).append("/status.html"));
}

void StatusServer::serveConnection(Socket& socket, int serverPort, int n) {
    theLog().debug(category, "Status-Request %d accepted", n);
    if (socket.getRequestReader() == nullptr) throw new Exception("no request reader");
    HTTPRequest request(*socket.getRequestReader());
    String target = redirectTarget(request, socket, serverPort);
    HTTPResponse response = HTTPResponse::redirect(target.cStr());
    PrintWriter writer(socket.getDescriptor());
    response.send(writer);
}

void StatusServer::run() {
    theLog().debug(category, "started");
    std::unique_ptr<ServerSocket> listening;
    try {
        listening.reset(new ServerSocket(port, server.settings()->text("listenAddress").c_str()));
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("StatusServer: ").append(e->text));
        return;
    }
    theLog().print(2, temp.append("status port ").append(listening->getPort()));
    for (int n = 1;; n++) {
        try {
            std::unique_ptr<Socket> accepted(listening->accept());
            int serverPort = server.settings()->number("portNo");
            dispatch(accepted.release(), serverPort, n);
        } catch (Exception* e) {
            logFailure(e);
        }
    }
}

void startStatusService(const ServerContext& server) {
    theStatus();
    installStatusPageSource();
    ConfigSnapshotPtr settings = server.settings();
    try {
        theHistory().loadHistory(*settings);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        server.log().print(1, temp.append("loadHistory: ").append(e->text));
    }
    int port = settings->statusPortNo;
    if (port == 0) return;
    StatusServer* thread = new StatusServer(port, server);
    if (!Thread::start(thread)) {
        delete thread;
        server.log().print(1, "StatusServer: cannot start its thread");
    }
}
