// The frame of a command connection: construction and destruction, the greeting with the
// connection limit, the command loop, and every reply form. Untrusted input: each command line
// of the client (any bytes, any length; read in pieces of at most 1023 bytes), its words and the
// greeting file's lines (sent as data, never used as a format). Failures of a command become an
// "ERR" reply and the connection goes on; end of input, control characters and a refused
// greeting end the connection.
#include "protocol/Server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/ConnectsLog.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/SafePathComponent.h"
#include "foundation/ServerCounters.h"
#include "foundation/Thread.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/ServerTime.h"
#include "protocol/WriterQueues.h"
#include "spool/Session.h"
#include "spool/Store.h"

const char Server::unknownText[] = "unknown";

namespace {

// Process-wide connection state; connectionsLock comes first where two locks are held.
std::mutex connectionsLock;
int openConnections = 0;
int nextConnectionId = 1;
Config* reloadPending = nullptr;  // the configuration to reload once no connection is left

int admittedConnections = 0;        // connections past their greeting's limit check
std::condition_variable slotFreed;  // an admitted connection has ended

std::atomic<int> connectionWaitMillis{1000};
// A refused greeting has waited this many pauses of connectionWaitMillis for a slot.
constexpr int connectionWaitTurns = 5;

// A held reply leaves in pieces of about this size; held upload replies in smaller ones, so
// that a client keeping many uploads on the way hears of them while it sends.
constexpr size_t batchLimit = 65536;
constexpr size_t heldRepliesLimit = 1024;

// Commands whose reply may wait for the next one: uploads, sent many at a time.
bool isUploadCommand(const char* line) {
    return std::strncmp(line, "putFile ", 8) == 0 || strncasecmp(line, "mkdir ", 6) == 0;
}

// Reloads config and sets up the services of the contexts over it; connectionsLock is held by
// the caller.
void reloadLocked(Config& config) {
    try {
        config.reload();
        ServerContext::setUpServicesOver(config);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("reload: ").append(e->text));
    }
    reloadPending = nullptr;
}

}  // namespace

Server::Server(Socket* s, ServerContext& context)
    : context(context),
      invalid(false),
      ownerThread(Thread::currentThread()),
      writersInUse(0),
      connectionId(0),
      startTime(0),
      socket(s),
      inStream(s ? s->getInputStream() : nullptr),
      outputFileCounter(0),
      bytesAnnounced(0),
      openCommands(0),
      offline(false),
      pendingLine(false),
      peerName(unknownText),
      systemName(unknownText),
      systemVersion(unknownText),
      clientUserKey(unknownText),
      clientUserName(unknownText),
      userId(unknownText),
      passwordHash(unknownText),
      showCdrecord(false),
      showMkisofs(false),
      terminate(false),
      trackInfoPresent(false),
      session(nullptr),
      registeredSessionName(nullptr),
      sessionStartTime(0),
      projectFile(nullptr),
      argCount(0) {
    std::memset(lineStr, 0, sizeof lineStr);
    std::memset(words, 0, sizeof words);
    if (socket == nullptr || socket->getDescriptor() < 0) {
        invalid = true;
        return;
    }
    startTime = Clock::now();
    lastActivity = startTime;
    theLog().print(2,
                   temp.append("Server::Server started ").append(compactTime(startTime).c_str()));
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        openConnections += 1;
        connectionId = nextConnectionId++;
    }
    options.protocolVersion = 1;
    options.reset();

    String address;
    int port = 0;
    if (socket->getPeerName(address, port)) {
        peerName.assign(address);
        theLog().print(2,
                       temp.append("peerName <").append(address).append("> port = ").append(port));
    }
    int failure = socket->setKeepAlive();
    if (failure != 0) {
        theLog().print(1, temp.append("setsockopt SO_KEEPALIVE: ").append(std::strerror(failure)));
    }
    failure = socket->setNoDelay();
    if (failure != 0) {
        theLog().print(1, temp.append("setsockopt TCP_NODELAY: ").append(std::strerror(failure)));
    }
}

Server::~Server() {
    if (invalid) return;
    if (socket->getDescriptor() >= 0) writeConnectsLog();
    releaseSession();
    leaveConnections();
    theLog().print(
        2, temp.append("Server::~Server terminated ").append(compactTime(Clock::now()).c_str()));
}

void Server::writeConnectsLog() {
    long long duration = static_cast<long long>(Clock::now() - startTime);
    appendConnectsLog(startTime, userId.cStr(), duration, bytesAnnounced);
}

void Server::releaseSession() {
    // Closing the session writes its info file and lets the next waiting connection in.
    delete session;
    session = nullptr;
    Store* store = context.store();
    if (registeredSessionName != nullptr && store != nullptr) {
        // A session the client did not name (or an anonymous one) ends with its connection.
        try {
            store->removeSession(registeredSessionName);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog().print(3, temp.append("Server::~Server: ").append(e->text));
        }
    }
    delete[] registeredSessionName;
    registeredSessionName = nullptr;
    if (projectFile != nullptr) {
        std::fclose(projectFile);
        projectFile = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Virtual operations of the base class

String* Server::decorateLabel(const char* text) {
    return new String(text);
}

void Server::requireFeature(const char* name) {
    throw new Exception(
        temp.append("This version of RIZedezuv has no ").append(name).append(" support!"));
}

void Server::putFileContinue(InputStream* stream, int length) {
    if (session == nullptr) {
        // The announced bytes follow anyway: consume them so the next line is a command.
        if (stream != nullptr && length > 0) stream->skip(length);
        requireSession();
    }
    session->putFileContinue(stream, length);
    ok("file continued");
}

void Server::putFileEnd(int mode, int time) {
    requireSession();
    session->putFileEnd(mode, time);
}

void Server::putFileStart(const char* name, const char* localPath) {
    requireSession();
    session->putFileStart(name);
}

void Server::sendWriterStates() {}

// ---------------------------------------------------------------------------------------------
// Connection life

void Server::run() {
    if (invalid) return;
    try {
        ReplyBatch batch(*this);  // the greeting leaves in one write
        sendGreeting();
    } catch (Exception* e) {
        // A setting the greeting needs is missing: refuse rather than serve half-configured.
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("exception: ").append(e->text));
        if (openCommands == 0) openCommands = 1;
        error("%s", e->getMessage());
        terminate = true;
    }
    while (!terminate) handleCommandLine();
    holdReplies(false);
}

void Server::sendGreeting() {
    message("INFO", "%s%s %s", "RIZedezuv", " Pro", "2.7.3d");
    sendOptions();
    sendGreetingFile();
    openCommands += 1;
    if (context.config().getErrorLevel() >= Config::errorFatal) {
        char host[256] = "unknown";
        if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "unknown");
        host[sizeof host - 1] = '\0';
        error("Server Configuration Error - see http://%s:%d/ for details", host,
              settings()->number("portNo"));
        terminate = true;
        return;
    }
    waitForConnectionSlot();
}

void Server::sendGreetingFile() {
    FILE* file = std::fopen(settings()->greetingFile.c_str(), "re");
    if (file == nullptr) return;
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    char piece[1024];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        piece[std::strcspn(piece, "\n")] = '\0';
        message("INFO", "%s", piece);
    }
}

void Server::waitForConnectionSlot() {
    int limit = settings()->number("maxOpenConnections");
    // The limit counts the connections that were let in; one waiting here holds no slot, so
    // the waiting ones do not keep each other out when a slot comes free.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(connectionWaitMillis.load() * connectionWaitTurns);
    bool full;
    {
        std::lock_guard<std::mutex> lock(connectionsLock);
        full = admittedConnections >= limit;
    }
    if (full) flushBatch();  // the client sees the greeting while it waits
    {
        std::unique_lock<std::mutex> lock(connectionsLock);
        while (admittedConnections >= limit) {
            if (slotFreed.wait_until(lock, deadline) == std::cv_status::timeout &&
                admittedConnections >= limit)
                break;
        }
        if (admittedConnections < limit) {
            admittedConnections += 1;
            admitted = true;
        }
    }
    if (admitted) {
        ok("connected");
        return;
    }
    theCounters().connectionRefused();
    error("%d users (the maximum) are already connected", limit);
    terminate = true;
}

int Server::getOpenConnections() {
    std::lock_guard<std::mutex> guard(connectionsLock);
    return openConnections;
}

void Server::setConnectionWaitMillis(int milliseconds) {
    connectionWaitMillis = milliseconds;
}

void Server::leaveConnections() {
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        if (admitted) {
            admittedConnections -= 1;
            admitted = false;
            slotFreed.notify_all();
        }
        if (reloadPending == nullptr || openConnections != 1) {
            openConnections -= 1;
            return;
        }
    }
    // The last connection runs the waiting reload. The editor lock comes first (a submit takes
    // it before it asks for a reload), so the reload never meets a submit half applied.
    std::lock_guard<std::mutex> editor(configEditorLock());
    std::lock_guard<std::mutex> guard(connectionsLock);
    openConnections -= 1;
    if (reloadPending != nullptr && openConnections == 0) reloadLocked(*reloadPending);
}

void Server::reloadIfIdle(Config& config) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    if (openConnections != 0) {
        reloadPending = &config;
        return;
    }
    reloadLocked(config);
}

bool Server::inputWaiting() const {
    return inStream != nullptr && inStream->moreWaiting();
}

void Server::handleCommandLine() {
    if (pendingLine) {
        pendingLine = false;
    } else if (!readCommandLine()) {
        return;
    }
    lineStr[lineSize - 1] = '\0';
    lineStr[std::strcspn(lineStr, "\r\n")] = '\0';
    // A burst of uploads gets its replies in few writes; any other command first sends them.
    bool upload = isUploadCommand(lineStr);
    holdReplies(upload);
    for (const char* p = lineStr; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32) {
            openCommands += 1;
            error("command contains control-characters");
            terminate = true;
            return;
        }
    }
    // The announced bytes of an upload come within the idle limit (noteAnnouncedBytes sets it),
    // however the command reads or discards them; the limit ends with the command.
    struct UploadLimitEnd {
        Server& connection;
        ~UploadLimitEnd() {
            if (connection.inStream != nullptr) connection.inStream->setIdleLimit(0);
        }
    } uploadLimitEnd{*this};
    try {
        dispatchCommand();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // An upload whose client went silent: what may still come cannot be put in step.
        if (uploadStalled()) announcedUnread = 0;
        // The bytes of a refused upload are data, not commands: they go before the reply.
        discardAnnouncedBytes();
        if (!endStalledUpload()) error("%s", e->getMessage());
        theLog().print(1, temp.append("exception: ").append(e->text));
    } catch (const char* text) {
        discardAnnouncedBytes();
        if (!endStalledUpload()) error("%s", text);
        theLog().print(1, temp.append("msg: ").append(text));
    }
    // A command that neither read nor handed on its announced bytes leaves them to the frame.
    discardAnnouncedBytes();
    endStalledUpload();
    if (upload && !inputWaiting()) holdReplies(false);
}

bool Server::uploadStalled() const {
    return inStream != nullptr && inStream->deadlinePassed();
}

bool Server::endStalledUpload() {
    if (!uploadStalled()) return false;
    announcedUnread = 0;
    terminate = true;
    if (stallReported) return true;
    stallReported = true;
    int limit = idleLimitSeconds();
    theLog().print(2, temp.append("client ")
                          .append(peerName)
                          .append(" sent no upload bytes for ")
                          .append(limit)
                          .append(" seconds: connection closed"));
    error("nothing received for %d seconds: connection closed", limit);
    return true;
}

int Server::idleLimitSeconds() const {
    const char* item =
        isLoggedIn() || session != nullptr ? "idleTimeout" : "idleTimeoutBeforeLogin";
    int seconds = settings()->number(item);
    return seconds > 0 ? seconds : 0;
}

bool Server::readCommandLine() {
    if (inStream == nullptr) {
        terminate = true;
        return false;
    }
    // A whole line must come within the limit: a client that trickles bytes is idle too.
    int limit = idleLimitSeconds();
    if (limit > 0) inStream->setDeadline(lastActivity.load() + limit);
    bool got = inStream->readLine(lineStr, lineSize) != nullptr;
    bool idle = inStream->deadlinePassed();
    inStream->clearDeadline();
    lastActivity = Clock::now();
    if (idle) {
        theLog().print(2, temp.append("client ")
                              .append(peerName)
                              .append(" idle for ")
                              .append(limit)
                              .append(" seconds: connection closed"));
        openCommands += 1;
        error("nothing received for %d seconds: connection closed", limit);
        terminate = true;
        return false;
    }
    if (!got) {
        theLog().print(3, "fgets(..., inStream) == NULL");
        terminate = true;
        return false;
    }
    return true;
}

void Server::decodeArgument(char* text) {
    ::decodeArgument(text, options.protocolVersion, settings()->mkisofsWithUTF8);
}

String Server::nextProcessOutputFile() {
    int number = outputFileCounter.fetch_add(1) + 1;
    char counter[16];
    std::snprintf(counter, sizeof counter, "%03d", number);
    String name(settings()->text("logDir").c_str());
    // The user id of an anonymous client is built from its own words: keep it one component.
    name.append("/").append(safePathComponent(userId.cStr()));
    name.append("/").append(fileTime(startTime).c_str()).append(".").append(counter);
    return name;
}

void Server::requireLogin() {
    if (!isLoggedIn()) throw new Exception("Not logged in.");
}

void Server::requireSession() {
    if (session == nullptr) throw new Exception("no open session");
}

// ---------------------------------------------------------------------------------------------
// Replies

bool Server::isOwnThread() const {
    return Thread::currentThread() == ownerThread;
}

void Server::sendFinal(const char* prefix, const char* format, va_list args) {
    lastFinalOk = prefix[0] == 'O';
    // Taken before the reply goes out (the client's silence counts from its arrival), and also
    // for the end of a job that ran offline: the job's time is never idle time.
    lastActivity = Clock::now();
    if (offline) return;
    if (openCommands <= 0) {
        theLog().printf3("error: openCommands = %d", openCommands);
        return;
    }
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    String line(prefix);
    line.append(text);
    writeLine(line.cStr());
    openCommands -= 1;
    // A short reply is complete; held upload replies wait for the next commands.
    std::lock_guard<std::mutex> guard(outputLock);
    if (batching) flushBatchLocked();
}

void Server::ok(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendFinal("OK ", format, args);
    va_end(args);
}

void Server::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendFinal("ERR ", format, args);
    va_end(args);
}

void Server::error(const String& text) {
    error("%s", text.cStr());
}

namespace {
bool droppedToolLine(const char* line, bool showCdrecord, bool showMkisofs) {
    if (!showCdrecord && std::strncmp(line, "CDRECORD", 8) == 0) return true;
    if (!showMkisofs && std::strncmp(line, "MKISOFS", 7) == 0) return true;
    return false;
}
}  // namespace

void Server::message(const char* tag, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    String line(tag);
    line.append(" ").append(text);
    if (droppedToolLine(line.cStr(), showCdrecord, showMkisofs)) return;
    sendLine(line.cStr(), 10);
}

void Server::message(const char* tag, const String& text) {
    String line(tag);
    line.append(" ").append(text);
    if (droppedToolLine(line.cStr(), showCdrecord, showMkisofs)) return;
    sendLine(line.cStr(), 10);
}

void Server::codeMessage(int code, const String& text, int logLevel) {
    String line;
    line.append(code);
    int slot = options.protocolVersion == 5 ? writerSlotOf(Thread::currentThread()) : -1;
    if (slot >= 0) line.append(" W").append(slot);
    line.append(" ").append(text);
    sendLine(line.cStr(), logLevel);
}

void Server::sendLine(const char* line, int logLevel) {
    if (offline) return;
    // Older clients only hear from the connection's own thread.
    if (options.protocolVersion <= 5 && !isOwnThread()) return;
    String prefixed;
    if (writersInUse > 1 && options.protocolVersion > 5) {
        int slot = writerSlotOf(Thread::currentThread());
        if (slot >= 0) prefixed.append("W").append(slot + 1).append(" ");
    }
    prefixed.append(line);
    if (logLevel <= 9) {
        String logged("-> ");
        logged.append(line);
        int end = logged.indexOf("\n");
        if (end >= 0) {
            std::unique_ptr<String> cut(logged.substring(0, end));
            logged.assign(*cut);
        }
        theLog().print(logLevel, logged);
    }
    writeLine(prefixed.cStr());
}

void Server::writeLine(const char* line) {
    size_t length = std::strcspn(line, "\n");
    std::lock_guard<std::mutex> guard(outputLock);
    if (socket == nullptr) return;
    if (batching || holdingReplies) {
        batchedLines.append(line, length).push_back('\n');
        // A long listing leaves in pieces rather than growing without bound.
        if (batchedLines.size() >= (batching ? batchLimit : heldRepliesLimit)) flushBatchLocked();
        return;
    }
    if (line[length] == '\n') {
        writeChecked(line, static_cast<int>(length + 1));
        return;
    }
    // One write per line: the text and its newline together.
    std::unique_ptr<char[]> whole(new char[length + 1]);
    std::memcpy(whole.get(), line, length);
    whole[length] = '\n';
    writeChecked(whole.get(), static_cast<int>(length + 1));
}

int Server::writeRaw(const char* bytes, int length) {
    std::lock_guard<std::mutex> guard(outputLock);
    if (offline || socket == nullptr) return length;
    // Bytes never overtake a line that is still held.
    flushBatchLocked();
    return writeChecked(bytes, length);
}

int Server::writeChecked(const char* bytes, int length) {
    if (offline) return length;
    int written = socket->write(bytes, length);
    if (written < length && socket->writeFailed()) {
        // The client has gone or takes nothing: whatever it still sends is not read, nothing
        // more is sent, and a read waiting for it in this connection ends now.
        offline = true;
        terminate = true;
        socket->shutdownBoth();
        theLog().print(2, temp.append("client ").append(peerName).append(
                              " takes no output: connection closed"));
    }
    return written;
}

void Server::flushBatchLocked() {
    if (!batchedLines.empty() && socket != nullptr) {
        writeChecked(batchedLines.data(), static_cast<int>(batchedLines.size()));
    }
    batchedLines.clear();
}

void Server::flushBatch() {
    std::lock_guard<std::mutex> guard(outputLock);
    flushBatchLocked();
}

void Server::holdReplies(bool on) {
    std::lock_guard<std::mutex> guard(outputLock);
    if (!on) flushBatchLocked();
    holdingReplies = on;
}

Server::ReplyBatch::ReplyBatch(Server& connection) : connection(connection) {
    std::lock_guard<std::mutex> guard(connection.outputLock);
    connection.batching = true;
}

Server::ReplyBatch::~ReplyBatch() {
    std::lock_guard<std::mutex> guard(connection.outputLock);
    connection.flushBatchLocked();
    connection.batching = false;
}
