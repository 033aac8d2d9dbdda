// One external program run as a child process: its argument list, the pipes to its standard
// input, output and error, its output delivered line by line (with a time-out that bounds the
// child's silence), its result, and stopping it. Every tool of the server runs through this
// class, never through a shell: each argument reaches the program exactly as given.
#pragma once

#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/LineReader.h"
#include "foundation/String.h"

class Process {
public:
    static constexpr int maxArgs = 256;  // argument slots, the last always null

    // Results that do not come from the program's own exit code.
    static constexpr int resultCannotExecute = 128;    // exec failed in the child
    static constexpr int resultCannotChangeDir = 129;  // the working directory cannot be entered
    static constexpr int resultWaitFailed = 256;
    static constexpr int resultStopped = 257;
    static constexpr int resultSignalBase = 1000;  // killed by signal n: 1000 + n

    // program becomes argument 0; execvp searches PATH when it holds no "/".
    explicit Process(const char* program);
    // Kills (SIGKILL) and reaps a child whose result was not collected, then frees everything.
    virtual ~Process();

    // Adds one argument formatted by printf. Returns the new argument count. Throws Exception
    // "Process::addArg: to many args" when 255 entries (program included) are filled.
    // Outside text must go through "%s" (or the String overload), never as the format.
    int addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds the text verbatim as one argument.
    int addArg(const String& text);
    // Splits text at blanks and tabs (runs count as one, no quoting) and adds each word verbatim.
    // For the configured extra-argument settings such as mkisofsArgs.
    void addArgs(const char* text);
    void addArgs(const String& text);

    // Where delivered lines are copied: with a name and a log level above 9 into that file
    // (parent directories made, file truncated), otherwise into the server log at level 5.
    void setLogFile(const char* fileName);
    // Writes the command line to the log at level 4, one entry per argument.
    void logArgs();

    // Before start: the child's standard input is fd (a dup the Process now owns and closes)
    // instead of a new pipe.
    void setInputFd(int fd);
    // Before start: stopping this child would spoil a disc (it writes, blanks, formats, or
    // feeds a write). When the daemon stops, such a child is left running (and keeps its
    // writer locked); every other child is stopped.
    void setStopHarmsDisc() { stopHarmsDisc = true; }
    // Before start: the size asked for the pipe of a separate raw output (see start), instead
    // of 1 MiB. A reader that takes the output in pieces of this size in one read each may want
    // less; the system's pipe limits may give less still.
    void setRawOutputPipeBytes(int bytes) { rawOutputPipeBytes = bytes; }

    // At the daemon's stop: SIGTERM to every running child that may be stopped, and a log line
    // for each child stopped or left running.
    static void endChildrenForShutdown();

    // Starts the child. workingDir (null: none) is entered by the child, which ends with 129
    // when that fails. With separateErrors the lines read by readLine come from the child's
    // standard error and its standard output stays raw (getOutputFd / readOutput); otherwise
    // both go to the one pipe readLine reads. Throws Exception on failure ("outPipe failed",
    // "inPipe failed", "errPipe failed", "fork failed", logDir lookup errors).
    void start(const char* workingDir, bool separateErrors);

    // The next output line (valid until the next call) or null at end of output; timeout <= 0
    // waits without limit, otherwise throws "timeout" after that many seconds of silence.
    // Each line is copied to the output copy. Overriders call this base version first.
    virtual const char* readLine(int timeoutSeconds);

    // start without directory and separate errors, read every line, return getResult(). The
    // child's standard input is closed at once: nobody can answer a question it might ask. A
    // child silent for silenceSeconds is stopped and "<tool> timeout" thrown (see readLineOrStop).
    int execute(int silenceSeconds = querySilenceSeconds);
    // The next line like readLine, but a child that stays silent for silenceSeconds (> 0) is
    // stopped (terminate) and Exception "<tool> timeout" is thrown, the tool named by
    // describe(). Other exceptions of readLine pass on.
    const char* readLineOrStop(int silenceSeconds);
    // What the run is, for messages: the program's base name and its first option (for example
    // "cdrecord -toc"), or the base name alone.
    std::string describe() const;
    // The longest silence of a short query (an inquiry, a table of contents, an eject): a drive
    // that takes longer has hung, and must not hold its writer for good.
    static constexpr int querySilenceSeconds = 120;
    // Waits for the child once and returns its result: the exit code 0..255, 257 when stopped,
    // 1000 + signal when killed, 256 when waiting failed; -1 when never started.
    int getResult();
    // SIGTERM to a running child, then getResult(). A child still running 5 seconds later
    // (of the server's clock) is killed with SIGKILL.
    int terminate();
    // Stop used while a privileged child runs: SIGTERM, and when that cannot be sent, the cancel
    // file "/tmp/TUKcancel-<pid>" the child watches for.
    void cancel();

    // Raw access for callers that multiplex several children or feed one themselves.
    int getInputFd() const { return outPipe[1]; }  // write end of the child's standard input
    int getOutputFd() const { return inPipe[0]; }  // read end of its standard output
    int getErrorFd() const { return errPipe[0]; }  // read end of its standard error (or -1)
    int getPid() const { return pid; }
    const char* getProgram() const { return args[0]; }
    // Counts a run that ended with a non-zero result for the monitoring, by program name.
    static void countToolFailure(const char* program);
    int getArgCount() const { return argCount; }
    const char* getArg(int i) const { return i >= 0 && i < argCount ? args[i] : nullptr; }
    // Waits until one of fds is ready, for at most timeoutSeconds of the server's clock
    // (foundation/Clock.h): real time passes in waits of at most a second, and a move of the
    // clock (Clock::setOffset) counts as time that has passed, so a test can make a tool's
    // silence time-out expire at once. timeoutSeconds <= 0 waits without limit. An interrupted
    // wait goes on towards the same deadline. Returns what poll returned: 0 when the time is up.
    static int waitForOutput(struct pollfd* fds, int count, int timeoutSeconds);
    // Whether readLine would return without waiting for the child.
    bool hasLine() const;
    // One non-blocking write to the child's standard input; returns what write returned.
    int writeInput(const void* data, int length);
    // One non-blocking read of the child's standard output; returns what read returned.
    int readOutput(void* data, int length);
    // Waits (without time-out) until the output is readable or the input writable.
    void waitIO();
    // Ends the child's standard input.
    void closeInput();

    // The child started by a thread that holds a writer slot inherits the writer's lock
    // (protocol/WriterLock.h) as its descriptor 3.
    static constexpr int writerLockDescriptor = 3;
    // Where start finds the lock of the calling thread's writer, and the shutdown lines the
    // writer's label. Installed by the writer locks the first time one is taken; before that no
    // child inherits a lock.
    class WriterLockSource {
    public:
        virtual ~WriterLockSource() = default;
        // The writer slot the calling thread holds, or -1.
        virtual int heldWriter() const = 0;
        // The daemon's descriptor of the lock of writer, or -1.
        virtual int lockDescriptor(int writer) const = 0;
        // The writer's number as the configuration names it.
        virtual std::string writerLabel(int writer) const = 0;
    };
    // The source must outlive every child started afterwards.
    static void useWriterLocks(const WriterLockSource* source);

    // Creates every directory named by a prefix of path that ends just before a "/" (mode
    // 0700), ignoring failures; the last component is not created. Paths up to 1023 characters.
    // Async-signal-safe (no allocation), so the child may call it between fork and exec.
    static void makeParentDirs(const char* path);
    // The cancel file name for a child pid: "/tmp/TUKcancel-" + pid.
    static String* cancelFileName(int pid);

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    enum CopyTarget { copyNowhere, copyToLog, copyToFile };

    int addArgText(const char* text);
    bool running() const { return pid > 0 && result == -1; }
    // Collects the result of a child that has ended, without waiting; false while it runs.
    bool reapIfEnded();
    static int resultOf(int waitStatus);
    void closeCopyFile();
    static void closeFd(int* fd);
    [[noreturn]] void runChild(const char* workingDir, bool separateErrors, char* tracePath,
                               int fdLimit, int lockFd);
    void forgetChild();

    int argCount;         // entries used in args; 1 after construction
    char* args[maxArgs];  // owned copies; args[argCount] is always null
    int pid;              // child's id; -1 before start
    int result;           // collected result; -1 until then
    int outPipe[2];       // to the child's standard input (read end, write end)
    int inPipe[2];        // from the child's standard output
    int errPipe[2];       // from the child's standard error, only with separate errors
    int givenInputFd;     // setInputFd's descriptor until start hands it to the child
    std::unique_ptr<LineReader> inStream;  // over errPipe (separate errors) or inPipe
    CopyTarget copyTarget;                 // where readLine copies each line
    FILE* copyFile;                        // owned when copyTarget is copyToFile
    bool stopHarmsDisc = false;            // left running when the daemon stops
    int rawOutputPipeBytes = 1 << 20;      // the pipe of a separate raw output (the default
                                           // limit of /proc/sys/fs/pipe-max-size)
};
