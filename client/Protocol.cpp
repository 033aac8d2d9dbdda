// The command protocol (see Protocol.h). The server's intermediate lines are shown, never
// executed; only its code lines for an ejected medium trigger an answer, and only when the user
// asked for it. A server silent for ten minutes outside a job's wait ends the client.
#include "client/Protocol.h"

#include <cstdlib>

namespace tukp {

volatile std::sig_atomic_t interruptCount = 0;

namespace {

// Jobs may be silent for a long time (a fixation, a slow tool), so the wait for the final reply
// polls in short steps and gives up only after a long silence.
const int stepMs = 250;
const long silenceLimitMs = 3L * 3600 * 1000;
const int greetingTimeoutMs = 30000;

bool isFinal(const std::string& line, Reply& reply) {
    if (line.compare(0, 3, "OK ") == 0 || line == "OK") {
        reply.ok = true;
        reply.text = line.size() > 3 ? line.substr(3) : "";
        return true;
    }
    if (line.compare(0, 4, "ERR ") == 0 || line == "ERR") {
        reply.ok = false;
        reply.text = line.size() > 4 ? line.substr(4) : "";
        return true;
    }
    return false;
}

}  // namespace

void splitWriterPrefix(const std::string& line, int& writer, std::string& rest) {
    writer = 0;
    rest = line;
    if (line.size() < 3 || line[0] != 'W') return;
    size_t blank = line.find(' ');
    if (blank == std::string::npos || blank < 2) return;
    std::string digits = line.substr(1, blank - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return;
    writer = std::atoi(digits.c_str());
    rest = line.substr(blank + 1);
}

Protocol::Protocol(const ConnectionOptions& options, Progress& progress)
    : link(new Connection(options)), progress(progress) {
    setStage(Stage::Plain);
}

Reply Protocol::greet() {
    Reply reply;
    std::string line;
    for (;;) {
        Connection::ReadResult result = link->readLine(line, greetingTimeoutMs);
        checkInterrupt();
        if (result != Connection::Line) {
            throw ConnectionError(result == Connection::Timeout
                                      ? "the server sends no greeting"
                                      : "the server closed the connection");
        }
        if (isFinal(line, reply)) return reply;
        if (line.compare(0, 5, "HINT ") == 0) serverHints.push_back(line.substr(5));
    }
}

Reply Protocol::command(const std::string& line, std::vector<std::string>* collect) {
    link->sendLine(line);
    return waitForFinal(collect);
}

Reply Protocol::commandWithData(const std::string& line, const std::function<void()>& sendData) {
    post(line, sendData);
    return waitForFinal(nullptr);
}

void Protocol::post(const std::string& line, const std::function<void()>& sendData) {
    link->holdLine(line);
    if (sendData) sendData();
    // Sent now rather than with the next file: the server works best on a steady stream.
    link->flush();
}

void Protocol::setStage(Stage next) {
    current = next;
    bool stopsAtOnce = next == Stage::Upload || next == Stage::Streaming || next == Stage::Plain;
    // Only a Ctrl-C that has not been acted on stops a send or a read.
    link->stopOn(stopsAtOnce ? &interruptCount : nullptr, interruptsSeen);
}

void Protocol::checkInterrupt() {
    int count = interruptCount;
    if (count <= interruptsSeen) return;
    switch (current) {
        case Stage::Plain:
        case Stage::Streaming:
            throw Interrupted("interrupted");
        case Stage::Upload:
            throw Interrupted("the upload was interrupted: nothing is written");
        case Stage::Cancellable:
            if (cancelSent) throw Interrupted("disconnected while the job was being cancelled");
            cancelSent = true;
            progress.note("cancelling the job (Ctrl-C again disconnects)");
            link->sendLine("cancel");
            break;
        case Stage::Protected:
            if (interruptsSeen > 0) {
                throw Interrupted("disconnected: the server finishes the disc on its own");
            }
            progress.note(
                "the writer is at work: it goes on, or the disc would be spoiled "
                "(Ctrl-C again only disconnects)");
            break;
    }
    interruptsSeen = count;
}

void Protocol::followStage(const std::string& line) {
    if (current != Stage::Cancellable) return;
    // The medium is in and accepted: from here on the writer works on the disc.
    if (line == "HINT CD detected") setStage(Stage::Protected);
}

Reply Protocol::waitForFinal(std::vector<std::string>* collect) {
    link->flush();  // what the reply answers
    Reply reply;
    std::string line;
    long silentMs = 0;
    for (;;) {
        checkInterrupt();
        Connection::ReadResult result = link->readLine(line, stepMs);
        if (result == Connection::Closed) throw ConnectionError("the server closed the connection");
        if (result == Connection::Timeout) {
            silentMs += stepMs;
            if (silentMs > silenceLimitMs) throw ConnectionError("the server stopped answering");
            continue;
        }
        silentMs = 0;
        if (isFinal(line, reply)) return reply;
        int writer = 0;
        std::string rest;
        splitWriterPrefix(line, writer, rest);
        followStage(rest);
        if (lineHook && lineHook(rest)) continue;
        if (collect) {
            if (rest.compare(0, 5, "HINT ") == 0) collect->push_back(rest.substr(5));
            continue;
        }
        progress.serverLine(rest, writer);
        if (rest.size() > 3 && rest[3] == ' ') answerCode(rest, writer);
    }
}

void Protocol::answerCode(const std::string& line, int writer) {
    // Only the line that announces the eject is answered (901 also comes alone with the type).
    if (!acceptMedium || cancelSent || line.find("-> eject") == std::string::npos) return;
    std::string code = line.substr(0, 3);
    const char* answer = nullptr;
    if (code == "900") answer = "setAcceptNonEmptyCD";
    if (code == "901") answer = "setAcceptMedium";
    if (code == "902") answer = "setAcceptEmptyCD";
    if (code == "904") answer = "setAcceptWithoutUserID";
    if (!answer) return;
    // A job on several writers routes the answer to the worker with its prefix.
    std::string reply = answer;
    if (writer > 0) reply = "W" + std::to_string(writer) + " " + reply;
    progress.note(std::string("accepting the medium (") + answer + ")");
    link->sendLine(reply);
}

}  // namespace tukp
