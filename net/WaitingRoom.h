// The waiting room of the server port: it holds connections without a thread of their own.
// The connection threads accept; a connection whose opening (a command protocol's first line, or
// a web request's whole head) has not arrived yet is handed to the room, which watches it until
// the opening is there and then offers it to its host to be served in a connection thread. A
// connection whose opening is there but for which the host has no thread free waits in the
// room's line, still without a thread, and is answered "busy" when its wait is over. A connection
// that stays silent is closed after the pre-login idle limit with the command protocol's clear
// ERR line. The room's own closes are graceful (draining what the peer still sends until it ends
// or goes quiet) without anybody waiting for them.
// Untrusted input: the first bytes of every connection handed in, only peeked at (never taken)
// to see whether the opening is complete; the bytes behind a closed connection (read, dropped).
// Failures: a connection whose socket fails is closed; the room never throws.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Socket;

class WaitingRoom {
public:
    // What a complete opening asks for.
    enum class Opening { web, command };
    // Why the room closed a connection itself.
    enum class Ending {
        gone,      // the peer's socket failed before its opening
        silent,    // nothing complete within the idle limit (answered with the ERR line)
        slowHead,  // an opening begun but incomplete after headMilliseconds (closed unanswered)
        busy,      // waited in line for queueMilliseconds (answered "busy")
    };

    // The side that serves connections. Called from the room's thread.
    class Host {
    public:
        virtual ~Host() = default;
        // Serves socket in a connection thread and owns it from then on; false (socket still the
        // room's) when no thread can take it now.
        virtual bool serve(Socket* socket, Opening opening) = 0;
        // The room closes socket itself (after its answer, if any): its place is given back.
        virtual void ended(Socket& socket, Ending why, int limitSeconds) = 0;
        // Seconds a connection may stay without its opening; 0: no limit.
        virtual int silenceLimitSeconds() = 0;
        // In the room's thread, before it begins (threadNumber: its Thread number).
        virtual void roomStarted(int threadNumber) = 0;
    };

    // Bytes of a connection looked at for its opening; a longer opening is handed out as it is
    // (the connection's own reader then applies its limits).
    static constexpr int peekBytes = 8192;
    // How long an opening may take once its first bytes are there (the request reader's limit).
    static constexpr int headMilliseconds = 30 * 1000;
    // How long a connection with its opening complete waits in line for a thread.
    static constexpr int queueMilliseconds = 5 * 1000;
    // How often deadlines are looked at.
    static constexpr int tickMilliseconds = 250;

    explicit WaitingRoom(Host& host);
    ~WaitingRoom();

    // Starts the room's thread, which lives as long as the process. False when it cannot start
    // (it may be asked again).
    bool start();
    // Any thread: takes an accepted connection (owned from here on) whose opening has not come
    // yet. False when the room does not run (the socket stays the caller's).
    bool hold(Socket* socket);
    // Any thread: takes a connection whose opening is there but that no thread can serve now;
    // it waits in line. False when the room does not run.
    bool queue(Socket* socket, Opening opening);
    // Any thread: a thread of the host has become free, so the line is offered again.
    void wake();
    // Any thread: how many connections wait in line for a thread.
    int inLine() const { return lineLength.load(); }

    // How the bytes that have arrived stand: complete, not yet, or which opening. Exposed for
    // tests.
    enum class Arrived { incomplete, web, command };
    static Arrived classify(const char* bytes, size_t length, bool full);
    // What has come on descriptor so far, without taking it; gone: its socket failed. A peer
    // that has ended counts as a command opening: the handler reports what it did send.
    enum class Peek { gone, incomplete, web, command };
    static Peek peek(int descriptor, bool hungUp);

    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Guest {
        Socket* socket;          // owned
        time_t silentUntil;      // server clock; 0: no limit
        int limitSeconds;        // the idle limit that set it
        TimePoint headUntil;     // set once the first bytes are there
        bool bytesCame = false;  // some of the opening is there: headUntil runs
    };
    struct Waiting {
        Socket* socket;  // owned
        Opening opening;
        TimePoint until;
    };

    class RoomThread;
    void run();
    void openWatch();
    // Any thread: puts a connection into the inbox, true when the room runs.
    bool handIn(Socket* socket, bool opened, Opening opening);
    void takeInbox();
    void welcome(Socket* socket);
    // Looks at what the guest of descriptor has sent; hands it out when its opening is there.
    void look(int descriptor, bool hungUp);
    void handOut(Socket* socket, Opening opening);
    void offerLine();
    void lingerNews(int descriptor);
    void closeOverdue();
    void endGuest(int descriptor, Ending why);
    void closeQuietly(Socket* socket);
    void unwatch(int descriptor);

    Host& host;
    int watch = -1;   // epoll descriptor, owned
    int wakeup = -1;  // eventfd, owned
    std::unordered_map<int, Guest> guests;
    std::deque<Waiting> line;
    std::unordered_map<int, TimePoint> lingering;  // descriptor -> closed then
    std::atomic<int> lineLength{0};

    struct Handed {
        Socket* socket;  // owned
        bool opened;     // its opening is there (it goes into the line)
        Opening opening;
    };
    std::mutex inboxLock;  // guards the fields below
    std::vector<Handed> inbox;
    bool started = false;
};
