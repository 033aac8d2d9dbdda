// Pieces the writing, copy and blank jobs share (see JobSupport.h).
// Untrusted input: cdrecord's output lines (only compared with fixed texts and kept as text) and
// the state of the client's socket (only polled). Failures: stopIfClientLeft throws Exception.
#include "jobs/JobSupport.h"

#include <poll.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "foundation/Log.h"
#include "jobs/Cdrecord.h"
#include "net/Socket.h"
#include "protocol/Server.h"

bool gracetimeChanged(const ConfigSnapshot& settings, int& value) {
    if (!settings.gracetimeFromFile) return false;
    value = *settings.gracetimeFromFile;
    return true;
}

int tocState(int result, bool tableRead, bool cannotReadReported) {
    if (result == 0 && tableRead) return 0;
    // A result above 255 is a signal (1000 + n), a stop or a failed wait: no answer at all.
    if (cannotReadReported && !tableRead && result >= 1 && result <= 255) return 1;
    return -1;
}

void noteEvidence(const Cdrecord& cdrecord, const char* line, bool& trackWritten, ToolTail& tail) {
    if (std::strstr(line, "Total bytes read/written:") != nullptr) trackWritten = true;
    if (cdrecord.getLineKind() == Cdrecord::progressLine) return;
    if (std::strncmp(line, "Last chance to quit", 19) == 0) return;
    // The statistics at the end of every run name no reason.
    for (const char* statistics : {"fifo had ", "fifo was ", "Min drive buffer fill", "BURN-Free",
                                   "Average write speed", "Writing  time:"}) {
        if (std::strstr(line, statistics) != nullptr) return;
    }
    tail.add(line);
}

std::string cdrecordFailure(int result, const ToolTail& tail) {
    std::string text = "unknown cdrecord error: ";
    text += tail.empty() ? "no output" : tail.last();
    return text + " (" + resultText(result) + ")";
}

std::string percentDoneText(double percent) {
    return "percentDone " + std::to_string(percent);
}

std::string percentDoneText(int percent) {
    return "percentDone " + std::to_string(percent);
}

bool clientHasLeft(Server& connection) {
    if (connection.offline || connection.socket == nullptr) return false;
    int fd = connection.socket->getDescriptor();
    if (fd < 0) return false;
    struct pollfd entry = {fd, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void stopIfClientLeft(Server& connection) {
    if (!clientHasLeft(connection)) return;
    theLog().print(2, "the client has left: the job ends before the next step");
    throw new Exception("the client has left");
}
