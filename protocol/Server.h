// One client of the command protocol: the frame of its connection. Construction and
// destruction (connection count, connects log), the greeting with the connection limit, reading
// and checking command lines, splitting and decoding their arguments, logging them (passwords
// never), handing them to the command table, and the exact form of every line sent back.
// The concrete class is ServerPro (jobs/ServerPro.h); DVDplusRW lies between.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/String.h"
#include "protocol/ConnectionOptions.h"
#include "protocol/JobHooks.h"
#include "protocol/ServerContext.h"

class InputStream;
class JobAcceptance;
class Queue;
class Session;
class Socket;
class Thread;

class Server {
public:
    // Size of the command line buffer and of each word buffer.
    static constexpr int lineSize = 1024;
    static constexpr int wordSize = 2048;
    // Command word plus at most five arguments.
    static constexpr int maxWords = 6;
    // Value of the client texts and of userId/passwordHash before anything is known.
    static const char unknownText[];

    // The socket (not owned) must outlive the object. A socket without descriptor makes an
    // invalid object that does nothing but free its members. The context (the daemon's, or the
    // standard one over the process's objects) must outlive the object.
    explicit Server(Socket* socket, ServerContext& context = ServerContext::standard());

    // --- virtual operations, in slot order ---
    // Appends the connects log line, releases the session, the registered session name and the
    // project file, and runs a pending reload when this was the last connection.
    virtual ~Server();
    // A new heap String made from text for the disc label; here a plain copy.
    virtual String* decorateLabel(const char* text);
    // Returns when media of type name can be written; throws otherwise. Here: always throws.
    virtual void requireFeature(const char* name);
    // Hands length bytes of stream to the open file of the session; replies "file continued".
    virtual void putFileContinue(InputStream* stream, int length);
    // Closes the open file of the session with its mode and modification time.
    virtual void putFileEnd(int mode, int time);
    // Creates the file name in the session; localPath (may be "") names a file on the server's
    // host with the same contents.
    virtual void putFileStart(const char* name, const char* localPath);
    // Sends the server's settings and capabilities after the greeting, as "HINT" lines.
    virtual void sendOptions();
    // Sends the state of every writer to a client that waits for one; nothing here.
    virtual void sendWriterStates();

    // The whole life of the connection: greeting, then command lines until terminate is set.
    void run();
    void sendGreeting();
    // Reads (or takes the pending) command line and executes it; turns exceptions into "ERR".
    void handleCommandLine();
    // Splits, decodes and logs lineStr, then runs the command (checks in Dispatch.cpp): the
    // protocol's table first, then the job commands of jobHooks.
    void dispatchCommand();
    // Decodes an argument in place by the connection's protocol version.
    void decodeArgument(char* text);
    // Writes the current line buffer to logDir/lineStr/pid<pid>.<counter> for later analysis.
    void saveLineStr();
    // Name of the next file that gets a copy of an external tool's output:
    // logDir/<user>/<start time YYYYMMDDhhmmss>.<counter, three digits>.
    String nextProcessOutputFile();

    // Final replies. Nothing is sent when offline, or when no command awaits its reply (a
    // second final reply is logged instead). Texts are printf-formatted, at most 8191 bytes.
    void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // error("%s", text).
    void error(const String& text);
    // Intermediate line tag + " " + text (at most 4095 bytes). "CDRECORD" and "MKISOFS" lines
    // are dropped unless the client asked for them. Not logged.
    void message(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The same with a ready text.
    void message(const char* tag, const String& text);
    // Numbered event code + " " + text (protocol version 5: code + " W" + slot + " " + text for
    // a thread holding a writer). Logged when logLevel is 9 or less.
    void codeMessage(int code, const String& text, int logLevel);
    // Sends an intermediate line with the writer prefix rules; logs it at logLevel (<= 9).
    void sendLine(const char* line, int logLevel);
    // Writes line up to its first newline (adding one when missing) under the output lock.
    void writeLine(const char* line);
    // Raw bytes (an image's sectors) on the connection under the output lock, after any line
    // still held; nothing when offline. Returns the number written.
    int writeRaw(const char* bytes, int length);

    // While one lives, the lines of the reply are held and leave together with the final reply
    // in one write (a listing of many small writes would pay a round trip for each on a peer
    // that delays its acknowledgements). For short replies only: nothing is held across a wait.
    class ReplyBatch {
    public:
        explicit ReplyBatch(Server& connection);
        ~ReplyBatch();  // sends what is still held
        ReplyBatch(const ReplyBatch&) = delete;
        ReplyBatch& operator=(const ReplyBatch&) = delete;

    private:
        Server& connection;
    };

    // Reloads config (the process's by default) and sets up the services of every context
    // over it (ServerContext::setUpServicesOver) now when no command connection is open,
    // otherwise as soon as the last one ends. The caller holds configEditorLock().
    static void reloadIfIdle(Config& config = ServerContext::standard().config());
    // Number of existing valid connection objects.
    static int getOpenConnections();
    // For tests: a fifth of how long a greeting waits for a slot of the connection limit
    // (default 1000 ms).
    static void setConnectionWaitMillis(int milliseconds);

    bool isLoggedIn() const { return !passwordHash.equals(unknownText); }
    const char* commandWord() const { return words[0]; }
    // Decoded argument 1..5 ("" when not given).
    const char* argument(int index) const { return words[index]; }
    // Takes over the bytes the current upload command announced: the caller reads (or skips)
    // them from now on. Returns their number.
    int takeAnnouncedBytes();
    // The settings in effect now (of the server's context). A command or job that reads several
    // takes this once and reads them all from it.
    ConfigSnapshotPtr settings() const { return context.settings(); }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Throws "Not logged in." unless the connection is logged in.
    void requireLogin();
    // Throws "no open session" unless a session is open.
    void requireSession();

    // Waits until this connection's rank in queue is at most maxRank, telling the client its
    // rank ("HINT rank N") whenever the line moves and reading its answers once a second.
    // Returns 1 when the wait was cancelled, 0 when the turn has come (WaitForService.cpp).
    // acceptance (not owned) is that of the job that waits, null: the connection's options.
    int waitForService(Queue& queue, int maxRank);
    int waitForService(Queue& queue, int maxRank, int entry, JobAcceptance* acceptance = nullptr);
    // Reads and handles at most one answer of the client, waiting up to timeoutSeconds for it.
    // 1 means the wait is to stop (cancel, noop, end of input). The accept answers change
    // acceptance (not owned), the running job's; null: the connection's own options.
    int wasCancelled(int timeoutSeconds, JobAcceptance* acceptance = nullptr);
    // The client sent the exact line "cancel" during a wait; set by the thread that handled it,
    // read by the workers of a job that goes on offline.
    std::atomic<bool> stopRequested{false};

    // Guards the walks through the session's tracks and the default volume ID, which the
    // workers of a job on several writers share.
    std::mutex copiesLock;

    // --- connection state (the command set and the jobs read and set it directly) ---
    ServerContext& context;  // the server this connection belongs to (not owned)
    bool invalid;            // no descriptor: the object only frees its members
    Thread* ownerThread;     // the connection's own thread
    int writersInUse;        // writers of the current job (above 1: worker threads)
    int connectionId;        // process-wide number of this connection, from 1
    time_t startTime;        // construction time
    Socket* socket;          // the connection, not owned
    InputStream* inStream;   // the socket's line input
    char lineStr[lineSize];  // the current command line
    // Numbers the tool output copies (nextProcessOutputFile); a job's workers draw at once.
    std::atomic<int> outputFileCounter;
    uint32_t bytesAnnounced;  // sum of the sizes announced by upload commands
    // Bytes the current upload command announced that no one has taken over yet; the frame
    // consumes them when the command fails, so they never run as command lines.
    long long announcedUnread = 0;
    bool stallReported = false;  // the client heard that its upload stalled
    int openCommands;            // command lines still awaiting their final reply
    std::atomic<bool> offline;   // nothing is sent to the client any more (set by any thread)
    bool lastFinalOk = false;    // the last final reply (sent or not, offline) was an OK
    bool pendingLine;            // lineStr holds a line read during a wait, to run next
    String peerName;             // client's dotted IPv4 address, or "unknown"

    // What the client tells about itself ("system", "user") and who it is ("login").
    String systemName;
    String systemVersion;
    String clientUserKey;
    String clientUserName;
    String userId;        // account name, or built from the client texts when anonymous
    String passwordHash;  // "unknown" until a login succeeds

    bool showCdrecord;            // pass cdrecord's output lines on to the client
    bool showMkisofs;             // pass mkisofs' output lines on to the client
    ConnectionOptions options;    // options for the next job; protocolVersion first
    std::atomic<bool> terminate;  // end the command loop after the current line (any thread)
    bool trackInfoPresent;        // a track of type "inf" was stored (CD-TEXT)

    Session* session;             // the open session, owned, or null
    char* registeredSessionName;  // name under which the store holds our session, owned, or null
    time_t sessionStartTime;      // when the session was opened
    FILE* projectFile;            // project being recorded, owned, or null

    // The split command line: word 0 is the command, 1..5 the decoded arguments; argCount is
    // the number of arguments given.
    char words[maxWords][wordSize];
    int argCount;

    // The job commands and the tray run of the jobs layer, which its connection class
    // (ServerPro) sets; empty in a plain connection.
    JobHooks jobHooks;

private:
    void splitLine();
    void logCommandLine();
    // Notes the byte count of an upload command line before any check can refuse it; a count
    // that cannot be read ends the connection (the data cannot be told from commands).
    void noteAnnouncedBytes();
    void discardAnnouncedBytes();
    // True when a wait for the bytes of an upload ended at the idle limit.
    bool uploadStalled() const;
    // After a stalled upload: the clear ERR (once) and the end of the connection, no longer in
    // step. False when the upload did not stall.
    bool endStalledUpload();
    void sendGreetingFile();
    // True when the client's next bytes are buffered or readable now.
    bool inputWaiting() const;
    // Takes a slot of `maxOpenConnections` for this connection, waiting up to five seconds for
    // one to come free; refuses the connection (ERR, terminate) when none does.
    void waitForConnectionSlot();
    // Reads the next command line into lineStr within the idle limit. False when the client
    // has gone, or when it sent nothing for the limit (it then got an ERR); terminate is set.
    bool readCommandLine();
    // The idle limit that applies now, in seconds (0: none): `idleTimeout` once the client has
    // logged in or opened a session, `idleTimeoutBeforeLogin` before.
    int idleLimitSeconds() const;
    void releaseSession();
    // Counts this connection out; the last one runs a waiting reload (under the editor lock).
    void leaveConnections();
    void writeConnectsLog();
    bool isOwnThread() const;
    void sendFinal(const char* prefix, const char* format, va_list args);
    // Sends the held lines of a ReplyBatch; the caller holds outputLock.
    void flushBatchLocked();
    void flushBatch();
    // Starts or ends holding the replies of upload commands (see holdingReplies).
    void holdReplies(bool on);
    // Writes to the socket (outputLock held); a write that fails or times out ends the
    // connection: offline, terminate, both directions shut down. Returns the count written.
    int writeChecked(const char* bytes, int length);

    std::mutex outputLock;  // keeps every line whole on the wire
    bool batching = false;  // a ReplyBatch holds the lines (guarded by outputLock)
    // The replies of upload commands are held while the client's next command is already
    // waiting (guarded by outputLock); they leave in pieces of about 1 KiB.
    bool holdingReplies = false;
    std::string batchedLines;
    bool admitted = false;  // the greeting let this connection in: it holds a slot of the limit
    // When the client last sent a line or got a final reply: its idle time counts from there.
    std::atomic<time_t> lastActivity{0};
};
