// What a job may say to its client and ask of it, and nothing more: a job object never sees the
// socket, the command frame or the reply forms. The command connection implements it; tests may
// implement it to watch a job. Texts are the system's own wire texts, passed on unchanged (the
// connection applies its filters, prefixes and the one-final-reply rule). Every member may be
// called from a job's worker thread; implementations are thread-safe.
#pragma once

#include <string>

class JobAcceptance;

class JobChannel {
public:
    virtual ~JobChannel() = default;

    // An intermediate line: tag ("HINT", "CDRECORD", "MKISOFS", ...) + " " + text. Lines of
    // tool output the client did not ask for are dropped by the connection.
    virtual void statusLine(const char* tag, const std::string& text) = 0;
    // A numbered event line (code + " " + text, with the writer prefix of the calling thread's
    // slot where the protocol version has one); logged when logLevel is 9 or less.
    virtual void codeLine(int code, const std::string& text, int logLevel) = 0;
    // The final reply of the job's command: "OK " + text or "ERR " + text.
    virtual void ok(const std::string& text) = 0;
    virtual void error(const std::string& text) = 0;
    // Reads and handles at most one answer of the client, waiting up to timeoutSeconds for it;
    // true when the job is to stop (the client cancelled or has gone).
    virtual bool cancelled(int timeoutSeconds) = 0;

    // What the running job accepts in its writers, which the client's answers change (not
    // owned); null, when the job set none: the connection's own options. The job sets it on its
    // own thread before any worker starts and takes it back after the last one ended.
    void setAcceptance(JobAcceptance* acceptance) { accepting = acceptance; }
    JobAcceptance* acceptance() const { return accepting; }

private:
    JobAcceptance* accepting = nullptr;
};
