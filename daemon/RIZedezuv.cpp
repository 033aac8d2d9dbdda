// Connection threads: each serves accepted connections through the web request handler, one at
// a time, and waits briefly for the next one after an HTTP answer.
// Untrusted input: the connection (read by HTTPServer). Failures: an exception escaping the
// handler is logged at level 1 ("Exception: ", "Catched: ") and the connection is closed.
#include "daemon/RIZedezuv.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "daemon/Log.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "net/Socket.h"
#include "web/HTTPServer.h"

namespace {
// The connections handed to waiting threads and not taken yet, and how many threads wait. A
// connection is queued only while more threads wait than connections are queued, so every
// queued connection is taken at once.
struct IdleThreads {
    std::mutex lock;  // guards queued and waiting
    std::condition_variable handed;
    std::deque<Socket*> queued;
    int waiting = 0;
};

IdleThreads& idleThreads() {
    static IdleThreads* instance = new IdleThreads();  // never destroyed: threads outlive exit
    return *instance;
}
}  // namespace

RIZedezuv::RIZedezuv(Socket* socket) : socket(socket) {}

RIZedezuv::~RIZedezuv() {
    delete socket;
}

bool RIZedezuv::serve(Socket* socket) {
    IdleThreads& idle = idleThreads();
    {
        std::unique_lock<std::mutex> guard(idle.lock);
        if (idle.waiting > static_cast<int>(idle.queued.size())) {
            idle.queued.push_back(socket);
            guard.unlock();  // the woken thread must not find the lock still held
            idle.handed.notify_one();
            return true;
        }
    }
    RIZedezuv* thread = new RIZedezuv(socket);
    if (Thread::start(thread)) return true;
    delete thread;  // closes the socket
    return false;
}

void RIZedezuv::run() {
    Signals::rememberThreadNumber(getNumber());
    while (!serveConnection() && waitForConnection()) {
    }
}

bool RIZedezuv::serveConnection() {
    HTTPServer server(socket);
    try {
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
    delete socket;  // the graceful close, before the thread is free for another connection
    socket = nullptr;
    theLog().debug("threads", "terminated");
    return server.spokeCommandProtocol();
}

bool RIZedezuv::waitForConnection() {
    IdleThreads& idle = idleThreads();
    std::unique_lock<std::mutex> guard(idle.lock);
    if (idle.waiting >= maxIdleThreads) return false;
    idle.waiting++;
    bool given = idle.handed.wait_for(guard, std::chrono::milliseconds(idleMilliseconds),
                                      [&idle] { return !idle.queued.empty(); });
    idle.waiting--;
    if (!given) return false;
    socket = idle.queued.front();
    idle.queued.pop_front();
    return true;
}
