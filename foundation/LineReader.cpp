// Line splitting of child output. Untrusted input: every byte a tool writes (any length, any
// mix of CR, LF, backspaces and NULs). Lines are bounded to bufferSize characters, longer ones are
// delivered in pieces; nothing is ever written past a buffer. Fails only by the "timeout"
// exception; a read error counts as end of input so that a broken pipe never makes us spin.
#include "foundation/LineReader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Process.h"

namespace {
const char backspace = 8;
const char carriageReturn = 13;
const char lineFeed = 10;

bool isTerminator(char c) {
    return c == backspace || c == carriageReturn || c == lineFeed;
}

}  // namespace

LineReader::LineReader(int fd)
    : lineLength(0),
      count(0),
      endOfInput(0),
      scanPos(0),
      fd(fd),
      pendingLF(false),
      pendingBS(false) {
    line[0] = 0;
}

// A line is complete at the first terminator, or when the buffered bytes fill what is left of
// the line (the text kept from a backspace redraw counts against the same bound).
LineReader::Scan LineReader::scan(int* terminatorAt) const {
    int room = bufferSize - lineLength;
    int limit = count < room ? count : room;
    // Bytes before scanPos are known to hold no terminator: only new bytes are searched.
    for (int i = scanPos < limit ? scanPos : limit; i < limit; i++) {
        if (isTerminator(buffer[i])) {
            *terminatorAt = i;
            return terminated;
        }
    }
    scanPos = limit;
    return count >= room ? full : needMore;
}

bool LineReader::hasLine() const {
    if (endOfInput) return true;  // readLine returns at once (a last piece or null)
    int at;
    return scan(&at) != needMore;
}

const char* LineReader::readLine(int timeoutSeconds) {
    int at = 0;
    Scan state = scan(&at);
    while (state == needMore && !endOfInput) {
        fill(timeoutSeconds);
        consumePending();
        state = scan(&at);
    }
    if (count == 0) return nullptr;

    if (state != terminated) {
        // No terminator: a cut long line or the last bytes before end of input.
        int room = bufferSize - lineLength;
        int take = count < room ? count : room;
        appendToLine(take);
        consume(take);
        lineLength = 0;
        // A cut that falls right before the line's own LF must not yield an extra empty line.
        if (count > 0 && buffer[0] == lineFeed) {
            consume(1);
        } else if (count == 0) {
            pendingLF = true;
        }
        return line;
    }

    char terminator = buffer[at];
    appendToLine(at);
    if (terminator == backspace) {
        // The redrawn part is erased by the run of backspaces; the prefix stays for the next line.
        int run = 0;
        while (at + run < count && buffer[at + run] == backspace) run++;
        lineLength = run < lineLength ? lineLength - run : 0;
        consume(at + run);
        if (count == 0) pendingBS = true;
        return line;
    }

    lineLength = 0;
    consume(at + 1);
    if (count > 0 && buffer[0] == lineFeed) {
        consume(1);
    } else if (count == 0) {
        pendingLF = true;  // the LF of a CR LF may still be on its way
    }
    return line;
}

// Finishes a line end that was split across two reads: the LF after a CR, or more backspaces
// of a redraw, arriving at the start of the next read.
void LineReader::consumePending() {
    if (count == 0) return;
    if (pendingLF) {
        pendingLF = false;
        if (buffer[0] == lineFeed) consume(1);
    }
    if (pendingBS) {
        int run = 0;
        while (run < count && buffer[run] == backspace) run++;
        lineLength = run < lineLength ? lineLength - run : 0;
        consume(run);
        if (count > 0) pendingBS = false;
    }
}

void LineReader::fill(int timeoutSeconds) {
    for (;;) {
        if (timeoutSeconds > 0) waitReadable(timeoutSeconds);
        ssize_t got = ::read(fd, buffer + count, bufferSize - count);
        if (got > 0) {
            count += static_cast<int>(got);
            return;
        }
        if (got == 0) {
            endOfInput = 1;
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Somebody made the descriptor non-blocking: wait instead of spinning.
            if (timeoutSeconds <= 0) waitReadable(0);
            continue;
        }
        endOfInput = 1;
        return;
    }
}

// Waits until fd is readable (or at end); throws "timeout" after timeoutSeconds of silence,
// counted on the server's clock (Process::waitForOutput). A signal does not restart the full
// time: the deadline stays where it was.
void LineReader::waitReadable(int timeoutSeconds) {
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLIN;
    entry.revents = 0;
    // A failed wait lets read report the state of the descriptor.
    if (Process::waitForOutput(&entry, 1, timeoutSeconds) == 0) throw new TimeOut("timeout");
}

void LineReader::consume(int bytes) {
    if (bytes <= 0) return;
    if (bytes > count) bytes = count;
    std::memmove(buffer, buffer + bytes, count - bytes);
    count -= bytes;
    scanPos = scanPos > bytes ? scanPos - bytes : 0;
}

void LineReader::appendToLine(int bytes) {
    int room = bufferSize - lineLength;
    if (bytes > room) bytes = room;
    if (bytes > 0) std::memcpy(line + lineLength, buffer, bytes);
    lineLength += bytes;
    line[lineLength] = 0;
}
