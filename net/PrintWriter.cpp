// Unbuffered response output with a write time-out. Untrusted input: none is read; the bytes
// written come from the server. A peer that stops reading cannot hold the thread for longer
// than the time-out per write step: sends never block, the wait for room is bounded.
#include "net/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"

namespace {
const char* const debugCategory = "PrintWriter::write";
}  // namespace

PrintWriter::PrintWriter(int source)
    : descriptor(::fcntl(source, F_DUPFD_CLOEXEC, 0)),
      timeoutMilliseconds(defaultTimeoutMilliseconds) {
    if (descriptor < 0) {
        int error = errno;
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", error, std::strerror(error));
    }
}

PrintWriter::PrintWriter(int source, Borrowed)
    : descriptor(source), timeoutMilliseconds(defaultTimeoutMilliseconds), owned(false) {}

PrintWriter PrintWriter::borrowed(int descriptor) {
    return PrintWriter(descriptor, Borrowed());
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : descriptor(other.descriptor),
      timeoutMilliseconds(other.timeoutMilliseconds),
      owned(other.owned) {
    other.descriptor = -1;
}

PrintWriter& PrintWriter::operator=(PrintWriter&& other) noexcept {
    if (this != &other) {
        close();
        descriptor = other.descriptor;
        timeoutMilliseconds = other.timeoutMilliseconds;
        owned = other.owned;
        other.descriptor = -1;
    }
    return *this;
}

PrintWriter::~PrintWriter() {
    close();
}

// Waits until the descriptor takes bytes. False when the time-out passed; a failed wait is
// logged and answered true so that the write itself reports the problem.
bool PrintWriter::waitWritable() {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) left = 0;
        struct pollfd watch = {descriptor, POLLOUT, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno == EINTR) continue;
        int error = errno;
        theLog().debug(debugCategory, "select: errno = %d <%s>", error, std::strerror(error));
        return true;
    }
}

int PrintWriter::write(const char* bytes, int offset, int length) {
    if (descriptor < 0) return -1;
    ssize_t result = 0;
    while (length > 0) {
        // Sending first and waiting only when the connection takes nothing is the same as
        // waiting first, minus a system call for every write that finds room.
        do {
            result = ::send(descriptor, bytes + offset, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (result < 0 && errno == ENOTSOCK) {
                // Not a socket (a pipe in tests): no write without waiting, so wait first.
                if (!waitWritable()) throw new TimeOut("timeout");
                result = ::write(descriptor, bytes + offset, length);
            }
        } while (result < 0 && errno == EINTR);
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable()) throw new TimeOut("timeout");
            continue;
        }
        if (result < 0) {
            int error = errno;
            theLog().debug(debugCategory, "write: errno = %d <%s>", error, std::strerror(error));
            return -1;
        }
        if (result == 0) return 0;
        offset += static_cast<int>(result);
        length -= static_cast<int>(result);
    }
    return static_cast<int>(result);
}

void PrintWriter::print(const char* text) {
    if (text) write(text, 0, static_cast<int>(std::strlen(text)));
}

void PrintWriter::print(const String& text) {
    write(text.cStr(), 0, text.length());
}

void PrintWriter::print(const StringBuffer& text) {
    int length = text.getLength();
    std::unique_ptr<char[]> bytes(new char[length + 1]);
    text.copyBytes(bytes.get());
    write(bytes.get(), 0, length);
}

void PrintWriter::close() {
    if (descriptor == -1) return;
    if (owned) ::close(descriptor);
    descriptor = -1;
}
