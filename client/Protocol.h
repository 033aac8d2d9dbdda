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

// Set by the SIGINT handler (counts the Ctrl-Cs); what one means depends on the stage.
extern volatile std::sig_atomic_t interruptCount;

// What a Ctrl-C does, by what the run is doing.
enum class Stage {
    Plain,        // talking to the server (listings, options): the run ends
    Upload,       // sending files: the upload stops at once, the connection is given up
    Cancellable,  // a job waits for its turn, a writer or a medium: the job is cancelled
    Protected,    // a writer works on a disc: it goes on; a second Ctrl-C disconnects
    Streaming,    // an image comes back: the run ends
};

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

    // Sets what a Ctrl-C does from now on (a job's stage moves from Cancellable to Protected
    // by itself once the server reports that it took the medium).
    void setStage(Stage next);
    Stage stage() const { return current; }
    // True when a Ctrl-C asked the server to cancel the job.
    bool cancelRequested() const { return cancelSent; }

private:
    Reply waitForFinal(std::vector<std::string>* collect);
    // Handles a code line during a wait (the accept answers); writer is the W prefix or 0.
    void answerCode(const std::string& line, int writer);
    // Acts on a Ctrl-C by the stage (see Stage); throws Interrupted where the run ends.
    void checkInterrupt();
    // A job's stage moves to Protected when the line says the medium was taken.
    void followStage(const std::string& line);

    std::unique_ptr<Connection> link;
    Progress& progress;
    std::vector<std::string> serverHints;
    std::function<bool(const std::string&)> lineHook;
    bool acceptMedium = false;
    bool cancelSent = false;
    Stage current = Stage::Plain;
    int interruptsSeen = 0;  // Ctrl-Cs already acted on
};

// Splits "W<n> rest" into n and rest; without such a prefix writer is 0 and rest the line.
void splitWriterPrefix(const std::string& line, int& writer, std::string& rest);

}  // namespace tukp
