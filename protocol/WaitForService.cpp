// Waiting for a turn in a queue (a session slot, a writer) and the answers a client may send
// while it waits: cancel, go offline, accept the medium in the writer. Lines that start with
// "W" and a slot number are routed to the worker thread holding that writer slot.
// Untrusted input: the client's answer lines (at most 1023 bytes, split into words here); an
// unknown answer is kept as the next command line. End of input ends the wait. Errors of the
// tray run after an accept answer pass to the caller.
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Queue.h"
#include "foundation/Thread.h"
#include "foundation/Words.h"
#include "net/InputStream.h"
#include "protocol/JobAcceptance.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"

namespace {

// The number of a "W<n>" word; false when the word is no such prefix.
bool writerPrefix(const std::string& word, int* number) {
    if (word.size() < 2 || word[0] != 'W') return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(word.c_str() + 1, &end, 10);
    if (*end != '\0' || errno != 0 || value < -1000000 || value > 1000000) return false;
    *number = static_cast<int>(value);
    return true;
}

bool waitReadable(int descriptor, int timeoutSeconds) {
    struct pollfd watch = {descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, timeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Waits up to timeoutSeconds until the stream holds a whole line (what it holds already
// counts: a client may send its answer in the packet of an earlier line). A part of a line
// stays buffered for the next look; it is never read as an answer while more is to come.
bool awaitWholeLine(InputStream& stream, int timeoutSeconds) {
    if (stream.holdsLine(Server::lineSize)) return true;
    if (!waitReadable(stream.getDescriptor(), timeoutSeconds)) return false;
    // At the end of input the line reader reports the end (or the last, unended line).
    if (stream.fillSome() <= 0) return true;
    return stream.holdsLine(Server::lineSize);
}

}  // namespace

int Server::waitForService(Queue& queue, int maxRank) {
    return waitForService(queue, maxRank, connectionId);
}

int Server::waitForService(Queue& queue, int maxRank, int entry, JobAcceptance* acceptance) {
    theLog().print(2, temp.append("Server::waitForService ").append(maxRank));
    int rank = queue.getRank(entry);
    int previous = rank + 1;
    int cancelled = 0;
    while (rank > maxRank) {
        if (rank < previous) {
            theLog().print(3, temp.append("Server::waitForService")
                                  .append(" until ")
                                  .append(maxRank + 1)
                                  .append(" now ")
                                  .append(rank + 1));
            message("HINT", "rank %d", rank - maxRank);
        }
        if (offline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
            sendWriterStates();
            cancelled = wasCancelled(1, acceptance);
        }
        previous = rank;
        rank = queue.getRank(entry);
        if (rank <= maxRank || cancelled) break;
    }
    if (cancelled) {
        theLog().print(2, "Server::waitForService cancelled");
        return 1;
    }
    theLog().print(
        2, temp.append("Server::waitForService ").append(rank).append(" <= ").append(maxRank));
    return 0;
}

namespace {

// Where an answer line came from: the socket (it then sits in lineStr and may stay the next
// command) or the pending command of the calling thread's slot.
struct Answer {
    const char* line;
    bool fromSocket;
    int ownSlot;  // slot of the calling thread, -1 for none
};

// Closes the tray after an accept answer, so the next look at the medium judges it with the
// changed options. A thread that holds no writer yet (still in the queue) has no tray to close:
// the changed option is enough then.
void loadAfterAccept(Server& connection, const Answer& answer) {
    if (answer.ownSlot >= 0 && connection.jobHooks.loadMedium != nullptr) {
        connection.jobHooks.loadMedium(connection);
    }
}

void consumed(Server& connection, const Answer& answer) {
    if (answer.fromSocket) connection.pendingLine = false;
}

// The accept answers change what the job accepts: in a job on several writers the answering
// writer's options only, or, read by the connection's own thread (no writer), the whole job's.
int handleAnswer(Server& connection, const Answer& answer, JobAcceptance& acceptance) {
    theLog().debug("cancel", "line = <%s>", answer.line);
    std::vector<std::string> words = splitWords(answer.line, " \t\n");
    size_t next = 0;
    int slot = 0;
    if (!words.empty() && writerPrefix(words[0], &slot)) {
        if (connection.options.protocolVersion > 5) slot -= 1;
        if (slot == answer.ownSlot) {
            next = 1;
        } else if (slot >= 0 && slot < maxWriterSlots) {
            // For the worker holding that writer: it takes the line in its own wait.
            writerSlot(slot).putPendingCommand(answer.line);
            consumed(connection, answer);
            return 0;
        } else {
            next = 1;
        }
    }
    std::string word = next < words.size() ? words[next] : "";
    std::string argument1 = next + 1 < words.size() ? words[next + 1] : "";
    const char* w = word.c_str();
    const int writer = answer.ownSlot;
    if (strcasecmp(w, "cancel") == 0) {
        if (std::strcmp(answer.line, "cancel") == 0) connection.stopRequested = true;
        consumed(connection, answer);
        connection.codeMessage(300, temp.append("cancelled"), 3);
        return 1;
    }
    // A "noop" from the socket stays pending: the command loop answers it after the wait.
    if (strcasecmp(w, "noop") == 0) return 1;
    if (strcasecmp(w, "setBurnOffline") == 0) {
        connection.offline = true;
        // The whole connection goes offline, so every writer of the job does.
        acceptance.change(-1, [](AcceptanceOptions& o) { o.burnOffline = true; });
        theLog().print(3, "Server::wasCancelled: setBurnOffline");
        return 0;
    }
    if (strcasecmp(w, "setAcceptEmptyCD") == 0) {
        acceptance.change(writer, [](AcceptanceOptions& o) { o.rejectEmptyCD = false; });
        consumed(connection, answer);
        theLog().print(3, "Server::wasCancelled: setAcceptEmptyCD");
        loadAfterAccept(connection, answer);
        return 0;
    }
    if (strcasecmp(w, "setAcceptKey") == 0 || strcasecmp(w, "setAcceptKey2") == 0) {
        std::string key = argument1.empty() ? "default" : argument1.substr(0, 32);
        acceptance.change(writer, [&key](AcceptanceOptions& o) { o.acceptKey = key; });
        consumed(connection, answer);
        theLog().print(3, temp.append("Server::wasCancelled: setAcceptKey2")
                              .append(" <")
                              .append(key.c_str())
                              .append(">"));
        loadAfterAccept(connection, answer);
        return 0;
    }
    if (strcasecmp(w, "setAcceptMedium") == 0) {
        consumed(connection, answer);
        std::string found = callingThreadSlot().medium.mediumType.cStr();
        acceptance.change(writer, [&found](AcceptanceOptions& o) { o.medium = found; });
        theLog().print(3, "Server::wasCancelled: setAcceptMedium");
        loadAfterAccept(connection, answer);
        return 0;
    }
    if (strcasecmp(w, "setAcceptNonEmptyCD") == 0) {
        acceptance.change(writer, [](AcceptanceOptions& o) { o.waitForEmptyCD = false; });
        consumed(connection, answer);
        theLog().print(3, "Server::wasCancelled: setAcceptNonEmptyCD");
        loadAfterAccept(connection, answer);
        return 0;
    }
    if (strcasecmp(w, "setAcceptWithoutUserID") == 0) {
        acceptance.change(writer, [](AcceptanceOptions& o) { o.rejectWithoutUserID = false; });
        consumed(connection, answer);
        theLog().print(3, "Server::wasCancelled: setAcceptWithoutUserID");
        loadAfterAccept(connection, answer);
        return 0;
    }
    // Any other line read from the socket stays pending and runs when the job is over.
    return 0;
}

}  // namespace

int Server::wasCancelled(int timeoutSeconds, JobAcceptance* jobAcceptance) {
    // Outside a job (or in a job that set none) the answers change the connection's options.
    JobAcceptance connectionWide(options, JobAcceptance::oneWriter);
    JobAcceptance& acceptance = jobAcceptance != nullptr ? *jobAcceptance : connectionWide;
    Thread* self = Thread::currentThread();
    int own = writerSlotOf(self);
    String routed;
    if (own >= 0 && writerSlot(own).takePendingCommand(routed)) {
        return handleAnswer(*this, Answer{routed.cStr(), false, own}, acceptance);
    }
    if (self != ownerThread) {
        // Only the connection's own thread reads the socket. A worker waits for a line routed
        // to its writer instead of returning at once: its callers poll once per call and would
        // otherwise spin (and flood the client with writer states).
        if (own >= 0) {
            if (!writerSlot(own).waitForPendingCommand(routed, timeoutSeconds)) return 0;
            return handleAnswer(*this, Answer{routed.cStr(), false, own}, acceptance);
        }
        std::this_thread::sleep_for(std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds));
        return 0;
    }
    if (inStream == nullptr) return 1;
    // A line kept for the command loop may be followed by its data (an upload's bytes): from
    // there on everything belongs to the command loop, and nothing more is read here.
    if (pendingLine) {
        std::this_thread::sleep_for(std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds));
        return 0;
    }
    if (!awaitWholeLine(*inStream, timeoutSeconds)) return 0;
    if (inStream->readLine(lineStr, lineSize) == nullptr) return 1;
    lineStr[lineSize - 1] = '\0';
    lineStr[std::strcspn(lineStr, "\r\n")] = '\0';
    pendingLine = true;
    return handleAnswer(*this, Answer{lineStr, true, own}, acceptance);
}
