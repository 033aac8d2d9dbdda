// The command protocol over a Connection: the greeting, commands with their final replies, and
// the answers a client gives while a job waits (cancel on Ctrl-C, accepting the medium that is
// in the writer). Reads the server's lines (untrusted); fails with ConnectionError when the
// connection breaks or the server stops answering.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/Connection.h"
#include "client/Progress.h"

namespace tukp {

// The final reply of a command.
struct Reply {
    bool ok = false;
    std::string text;  // after "OK " or "ERR "
};

// Set by the SIGINT handler; the wait loop turns the first one into "cancel".
extern volatile std::sig_atomic_t interruptCount;

class Protocol {
public:
    Protocol(const ConnectionOptions& options, Progress& progress);

    // Reads the greeting up to its final reply; the HINT lines are kept as the server's
    // capabilities. Returns the reply (not ok: the server refused the client).
    Reply greet();
    const std::vector<std::string>& capabilities() const { return serverHints; }

    // Sends a command line and waits for its final reply; intermediate lines go to the progress
    // display, or, when collect is given, HINT texts are collected there instead.
    Reply command(const std::string& line, std::vector<std::string>* collect = nullptr);
    // The same, with data bytes sent right after the line (uploads).
    Reply commandWithData(const std::string& line, const std::function<void()>& sendData);
    // Sends a command (and its data) without waiting for its reply: the server answers every
    // command in order, so a client may keep several on the way and take their replies with
    // nextReply, one per posted command.
    void post(const std::string& line, const std::function<void()>& sendData);
    Reply nextReply() { return waitForFinal(nullptr); }

    // Called for each intermediate line before it is shown; returns true when it consumed the
    // line (createImage reads the sector bytes that follow "701").
    void setLineHook(std::function<bool(const std::string&)> hook) { lineHook = std::move(hook); }
    // Answer media the server ejects (wrong type, not empty, blank, without user ID) by
    // accepting them.
    void setAcceptMedium(bool on) { acceptMedium = on; }

    Connection& connection() { return *link; }

private:
    Reply waitForFinal(std::vector<std::string>* collect);
    // Handles a code line during a wait (the accept answers); writer is the W prefix or 0.
    void answerCode(const std::string& line, int writer);
    // Sends "cancel" once after Ctrl-C.
    void checkInterrupt();

    std::unique_ptr<Connection> link;
    Progress& progress;
    std::vector<std::string> serverHints;
    std::function<bool(const std::string&)> lineHook;
    bool acceptMedium = false;
    bool cancelSent = false;
};

// Splits "W<n> rest" into n and rest; without such a prefix writer is 0 and rest the line.
void splitWriterPrefix(const std::string& line, int& writer, std::string& rest);

}  // namespace tukp
