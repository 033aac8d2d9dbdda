// Waiting for a turn in a queue (a session slot, a writer) and the answers a client may send
// while it waits. Untrusted input: the client's answer lines (at most 1023 bytes, split into
// words here); an unknown answer is kept as the next command line. End of input ends the wait.
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Log.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "net/InputStream.h"
#include "protocol/Queue.h"
#include "protocol/Server.h"
#include "protocol/WriterQueues.h"

namespace {

constexpr int maxWriterSlots = 20;

std::vector<std::string> splitWords(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (*p == '\0') break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
        words.emplace_back(start, p - start);
    }
    return words;
}

// The slot number of a "W<n>" word, or -1 when the word is no such prefix.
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

}  // namespace

int Server::waitForService(Queue& queue, int maxRank) {
    return waitForService(queue, maxRank, connectionId);
}

int Server::waitForService(Queue& queue, int maxRank, int entry) {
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
            cancelled = wasCancelled(1);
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

int Server::wasCancelled(int timeoutSeconds) {
    // Writer slots with pending commands for worker threads do not exist yet: only the
    // connection's own thread reads answers, straight from the socket.
    if (Thread::currentThread() != ownerThread) return 0;
    if (inStream == nullptr) return 1;
    if (inStream->available() == 0 && !waitReadable(inStream->getDescriptor(), timeoutSeconds))
        return 0;
    if (inStream->readLine(lineStr, lineSize) == nullptr) return 1;
    lineStr[lineSize - 1] = '\0';
    lineStr[std::strcspn(lineStr, "\r\n")] = '\0';
    pendingLine = true;
    theLog().debug("cancel", "line = <%s>", lineStr);

    std::vector<std::string> words = splitWords(lineStr);
    size_t next = 0;
    int slot = 0;
    if (!words.empty() && writerPrefix(words[0], &slot)) {
        if (options.protocolVersion > 5) slot -= 1;
        int own = writerSlotOf(Thread::currentThread());
        if (slot == own) {
            next = 1;
        } else if (slot >= 0 && slot < maxWriterSlots) {
            // Meant for the worker holding that writer; no worker holds one in this build.
            pendingLine = false;
            return 0;
        } else {
            next = 1;
        }
    }
    std::string word = next < words.size() ? words[next] : "";
    std::string argument1 = next + 1 < words.size() ? words[next + 1] : "";
    const char* w = word.c_str();
    if (strcasecmp(w, "cancel") == 0) {
        if (std::strcmp(lineStr, "cancel") == 0) stopRequested = true;
        pendingLine = false;
        codeMessage(300, temp.append("cancelled"), 3);
        return 1;
    }
    if (strcasecmp(w, "noop") == 0) return 1;
    if (strcasecmp(w, "setBurnOffline") == 0) {
        offline = true;
        options.burnOffline = true;
        theLog().print(3, "Server::wasCancelled: setBurnOffline");
        return 0;
    }
    if (strcasecmp(w, "setAcceptEmptyCD") == 0) {
        options.rejectEmptyCD = false;
        pendingLine = false;
        theLog().print(3, "Server::wasCancelled: setAcceptEmptyCD");
        return 0;
    }
    if (strcasecmp(w, "setAcceptKey") == 0 || strcasecmp(w, "setAcceptKey2") == 0) {
        std::string key = argument1.empty() ? "default" : argument1.substr(0, 32);
        options.acceptKey.assign(key.c_str());
        pendingLine = false;
        theLog().print(3, temp.append("Server::wasCancelled: setAcceptKey2")
                              .append(" <")
                              .append(key.c_str())
                              .append(">"));
        return 0;
    }
    if (strcasecmp(w, "setAcceptMedium") == 0) {
        pendingLine = false;
        // The medium of the writer this thread holds; a session wait holds none.
        throw new Exception("Internal error: Has no writer");
    }
    if (strcasecmp(w, "setAcceptNonEmptyCD") == 0) {
        options.waitForEmptyCD = false;
        pendingLine = false;
        theLog().print(3, "Server::wasCancelled: setAcceptNonEmptyCD");
        return 0;
    }
    if (strcasecmp(w, "setAcceptWithoutUserID") == 0) {
        options.rejectWithoutUserID = false;
        pendingLine = false;
        theLog().print(3, "Server::wasCancelled: setAcceptWithoutUserID");
        return 0;
    }
    return 0;
}
