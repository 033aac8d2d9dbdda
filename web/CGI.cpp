// CGI programs. Untrusted input: the URI (no ".." in it; names a file below the fixed program
// directory, which must be an executable regular file) and the body, copied to the program as
// it is. The program runs without a shell and without arguments. Failures: see the header.
#include "web/CGI.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "config/ConfigPaths.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "net/PrintWriter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace {

// stat follows symbolic links, so a link to an executable regular file passes. The file type is
// tested as well because directories usually carry the execute bit too. access judges by the real
// user id, not the effective one.
bool isProgram(const String& path) {
    struct stat info;
    return ::stat(path.cStr(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.cStr(), X_OK) == 0;
}

// One poll over the program's output, its errors and, while input remains, its input.
struct Watch {
    // One slot for each possible add in a round; add itself does not check the bound.
    struct pollfd entries[3];
    int count = 0;
    int output = -1, errors = -1, input = -1;  // indexes into entries, -1 when not watched

    // A negative descriptor takes no slot, so the entries stay packed: with the errors closed,
    // output gets index 0 and input index 1.
    int add(int descriptor, short events) {
        if (descriptor < 0) return -1;
        entries[count] = {descriptor, events, 0};
        return count++;
    }
    // Any event counts, including POLLHUP and POLLERR, which poll reports unasked. The read or
    // write that follows then finds the end or the error.
    bool ready(int index) const { return index >= 0 && entries[index].revents != 0; }
};

}  // namespace

String CGI::programDirectory() {
    const char* installed = std::getenv("HTTPDIR");
    // An unset and an empty HTTPDIR both give the default. Trailing slashes go because handlePost
    // appends the URI directly.
    return withoutTrailingSlashes(installed && *installed ? installed : defaultDirectory);
}

// Feeds the input and collects the output in one poll loop, so neither side can block for good on
// a full pipe while the other waits. End of output, silence or a poll error ends the loop, and
// whatever was collected so far is returned.
std::string CGI::run(const char* program, const std::string& input, int timeoutMs) {
    Process process(program);
    process.start(nullptr, true);
    size_t written = 0;
    // Without this a program that reads its input would wait for an end that never comes, as empty
    // input is never watched below.
    if (input.empty()) process.closeInput();
    bool errorsOpen = process.getErrorFd() >= 0;
    std::string output;
    output.reserve(blockSize);
    char block[blockSize];
    for (;;) {
        Watch watch;
        watch.output = watch.add(process.getOutputFd(), POLLIN);
        if (errorsOpen) watch.errors = watch.add(process.getErrorFd(), POLLIN);
        if (written < input.size()) watch.input = watch.add(process.getInputFd(), POLLOUT);
        // The timeout starts anew each round: it limits silence, not the total running time.
        int ready = ::poll(watch.entries, watch.count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        theLog().debug("POST2", "i = %d", ready);
        if (ready <= 0) break;
        if (watch.ready(watch.output)) {
            int n = process.readOutput(block, sizeof block);
            theLog().debug("POST2", "n = %d", n);
            // End of output finishes the run even when input is left over; EAGAIN and EINTR just
            // lead to another poll.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) output.append(block, static_cast<size_t>(n));
        }
        if (watch.ready(watch.errors)) {
            // Error output is read and thrown away so that a talkative program does not stall on a
            // full pipe. At its end it is no longer watched, or poll would return at once every
            // round.
            ssize_t n = ::read(process.getErrorFd(), block, sizeof block);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) errorsOpen = false;
        }
        if (watch.ready(watch.input)) {
            size_t rest = input.size() - written;
            int n = process.writeInput(input.data() + written,
                                       static_cast<int>(rest < sizeof block ? rest : sizeof block));
            theLog().debug("POST2", "*");
            if (n > 0) written += static_cast<size_t>(n);
            // A lasting write error counts as everything written: the input is closed, but the
            // program's output is still collected.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size()) process.closeInput();
        }
    }
    return output;  // the Process ends a program that is still running
}

void CGI::handlePost(HTTPServer& server, HTTPRequest& request, PrintWriter& writer) {
    server.context().log().print(2, temp.append("POST2 ").append(request.uri));
    String program = programDirectory();
    program.append(request.uri);
    // Tested before the body is read, so no program is started for an unknown name.
    if (!isProgram(program)) {
        server.answerNotImplemented(request, writer);
        return;
    }
    // Only the status line comes from here; the program's output follows directly, so it must
    // supply the remaining header lines and the blank line itself.
    std::string answer = "HTTP/1.0 200 OK\n";
    try {
        std::string body;
        server.readBody(request, body);
        answer += run(program.cStr(), body, silenceTimeoutMilliseconds);
    } catch (Exception* e) {
        // Exceptions are thrown as pointers; the guard deletes this one on leaving the block, also
        // through the return.
        std::unique_ptr<Exception> guard(e);
        server.context().log().print(
            3, temp.append("POST2 ").append(request.uri).append(": ").append(e->text));
        server.answerNotImplemented(request, writer);
        return;
    }
    try {
        // Has its own try because a partly sent answer cannot be replaced by another one: a
        // failure is only logged, and the request is still recorded below.
        writer.write(answer.data(), 0, static_cast<int>(answer.size()));
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        server.context().log().print(3, temp.append("POST2 answer not sent: ").append(e->text));
    }
    // A fresh response is logged, as the program's output is never parsed for a status or length.
    HTTPResponse logged;
    HTTPResponse::logRequest(server.getSocket(), request, logged);
    server.context().log().print(2, "POST2 end");
}
