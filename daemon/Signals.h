// Signal handling of the daemon. SIGHUP, SIGPIPE and SIGTERM are blocked in every thread and
// taken by the main thread from a signal descriptor in its acceptor loop, where the work they
// cause (log lines, reopening the log, exit) runs as ordinary code. SIGABRT, SIGBUS and SIGSEGV
// are synchronous faults that cannot be waited for: their handlers write one pre-formatted line
// to the log descriptor with write(2) and end the process with _exit(0), nothing else.
//
// A signal aimed at one thread other than the main thread (pthread_kill, tgkill) is never seen by
// the main thread: it stays pending, blocked, in that thread and has no effect. Ending a single
// thread from a signal would leave its locks held and its resources leaked, so such a SIGTERM is
// ignored on purpose; a write that would have raised SIGPIPE fails with EPIPE instead.
// Untrusted input: none (the signals' senders are not trusted for anything but their number).
#pragma once

class ServerContext;

class Signals {
public:
    // Blocks SIGHUP, SIGPIPE and SIGTERM in the calling thread. Threads created afterwards inherit
    // the mask, so this runs before the first thread is started. Child processes must reset their
    // mask before exec (the process runner does).
    static void blockWaitedSignals();

    // Installs the fault handlers and opens the signal descriptor, in the order SIGABRT, SIGBUS,
    // SIGHUP, SIGPIPE, SIGSEGV, SIGTERM. The fault handlers write to the log file of the
    // server's `logDir`, or to standard output when toStdout. Throws an Exception when the
    // descriptor cannot be made.
    static void install(const ServerContext& server, bool toStdout);

    // The descriptor that becomes readable when a waited signal is pending (-1 before install).
    static int descriptor();

    // Handles every waited signal now pending: SIGHUP logs "sigHupHandler: reopening the log file"
    // and reopens the log; SIGPIPE logs "sigPipeHandler: broken pipe" at level 5; SIGTERM logs
    // "sigTermHandler: preparing for termination", flushes the C streams and ends the process
    // with status 0 (without static destructors, which would pull objects from under the
    // connection threads still running). A build with the leak checker first checks for leaks
    // as a normal exit would and ends with status 23 when there are any.
    // The log and `logDir` are those of server.
    static void handlePending(const ServerContext& server);

    // The thread number written into a fault line from the calling thread (0 until set). Each
    // thread that wants its number in such a line calls this once.
    static void rememberThreadNumber(int number);

    // Formats a fault line ("hhmmss Tnnnnn L1 text\n") into out (size at least 128) using only
    // async-signal-safe operations; returns its length. Exposed for tests.
    static int formatFaultLine(char* out, int size, long long secondsOfDay, int threadNumber,
                               const char* text);
};
